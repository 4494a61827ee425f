// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::openLoopcloud(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "openLoopcloud: not available yet");
}

Napi::Value NapiCorvane::setLoopcloudVolume(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "setLoopcloudVolume: not available yet");
}

Napi::Value NapiCorvane::processLoopcloudAudio(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "processLoopcloudAudio: not available yet");
}
