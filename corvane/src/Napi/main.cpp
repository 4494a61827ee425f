// The registration entry of corvane.node.
#include <napi.h>

#include <exception>

#include "Module.h"

NAPI_MODULE_INIT() {
  try {
    return Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
  } catch (const std::exception& error) {
    Napi::Error::New(env, error.what()).ThrowAsJavaScriptException();
  }
  return nullptr;
}
