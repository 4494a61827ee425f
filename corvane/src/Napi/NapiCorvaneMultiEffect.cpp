// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::loadMultiEffect(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "loadMultiEffect: not available yet");
}

Napi::Value NapiCorvane::removeMultiEffect(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "removeMultiEffect: not available yet");
}

Napi::Value NapiCorvane::setMultiEffectParameters(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setMultiEffectParameters: not available yet");
}

Napi::Value NapiCorvane::setMultiEffectPreset(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setMultiEffectPreset: not available yet");
}

Napi::Value NapiCorvane::getMultiEffectInstances(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getMultiEffectInstances: not available yet");
}
