#include "SafeAsyncWorker.h"

#include <exception>

namespace amberlode {

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env)
    : Napi::AsyncWorker(env, "generic", Napi::Object::New(env)) {}

bool SafeAsyncWorker::environmentAlive() {
  napi_env env = Env();
  if (env == nullptr) return false;
  napi_value global = nullptr;
  return napi_get_global(env, &global) == napi_ok && global != nullptr;
}

void SafeAsyncWorker::OnOK() {
  Napi::HandleScope scope(Env());
  if (!environmentAlive()) return;
  try {
    OnOKSafe();
  } catch (...) {
    // The promise stays pending; nothing can be reported to a caller whose
    // result could not even be built.
  }
}

void SafeAsyncWorker::OnError(const Napi::Error& error) {
  Napi::HandleScope scope(Env());
  if (!environmentAlive()) return;
  try {
    OnErrorSafe(error);
  } catch (...) {
  }
}

void SafeAsyncWorker::runGuarded(const std::function<void()>& work, const char* unknownErrorMessage) {
  try {
    work();
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError(unknownErrorMessage);
  }
}

}  // namespace amberlode
