// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::getEffectBlockParameterLayout(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getEffectBlockParameterLayout: not available yet");
}

Napi::Value NapiCorvane::getProductionEffectsParameterLayout(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getProductionEffectsParameterLayout: not available yet");
}

Napi::Value NapiCorvane::getTransitionEffectsParameterLayout(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getTransitionEffectsParameterLayout: not available yet");
}

Napi::Value NapiCorvane::setParameters(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setParameters: not available yet");
}

Napi::Value NapiCorvane::getPluginParameterValueAsText(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getPluginParameterValueAsText: not available yet");
}

Napi::Value NapiCorvane::getParameterValue(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getParameterValue: not available yet");
}

Napi::Value NapiCorvane::getParameterLayout(const Napi::CallbackInfo& info, Corvane::ProcessingType) {
  throw Napi::Error::New(info.Env(), "getParameterLayout: not available yet");
}
