// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::removePlugin(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "removePlugin: not available yet");
}

Napi::Value NapiCorvane::enablePluginProcessing(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "enablePluginProcessing: not available yet");
}

Napi::Value NapiCorvane::setPluginState(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setPluginState: not available yet");
}

Napi::Value NapiCorvane::getPluginState(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getPluginState: not available yet");
}
