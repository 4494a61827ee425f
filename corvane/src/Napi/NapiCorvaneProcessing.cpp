// PLACEHOLDER: replaced by the method group's real implementation before it lands.
#include "NapiCorvane.h"

Napi::Value NapiCorvane::reset(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "reset: not available yet");
}

Napi::Value NapiCorvane::resetProcessing(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "resetProcessing: not available yet");
}

Napi::Value NapiCorvane::initializeProcessAudio(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "initializeProcessAudio: not available yet");
}

Napi::Value NapiCorvane::processAudio(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "processAudio: not available yet");
}

Napi::Value NapiCorvane::getProcessingPerformance(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getProcessingPerformance: not available yet");
}

Napi::Value NapiCorvane::getProcessingPerformancePerPlugin(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "getProcessingPerformancePerPlugin: not available yet");
}

Napi::Value NapiCorvane::supplyParameterChangedCallback(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "supplyParameterChangedCallback: not available yet");
}

void NapiCorvane::installParameterChangedForwarder() {}
