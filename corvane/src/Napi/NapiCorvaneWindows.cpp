// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::setPluginGuiVisibility(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setPluginGuiVisibility: not available yet");
}

Napi::Value NapiCorvane::getPluginGuiVisibility(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getPluginGuiVisibility: not available yet");
}

Napi::Value NapiCorvane::togglePluginGuiVisibility(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "togglePluginGuiVisibility: not available yet");
}

Napi::Value NapiCorvane::hideAllPluginGuis(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "hideAllPluginGuis: not available yet");
}

Napi::Value NapiCorvane::restorePluginGuiVisibility(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "restorePluginGuiVisibility: not available yet");
}
