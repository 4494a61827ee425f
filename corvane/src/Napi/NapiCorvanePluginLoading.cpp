// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::loadPlugin(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "loadPlugin: not available yet");
}

Napi::Value NapiCorvane::startLoadingPluginAsync(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "startLoadingPluginAsync: not available yet");
}
