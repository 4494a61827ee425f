#include "CorvaneArguments.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

Napi::Value NapiCorvane::openLoopcloud(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  const LoadPluginResult result = engine.openLoopcloud();
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::setLoopcloudVolume(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  traceLogNapiArgs(info, corvane::texts::setLoopcloudVolumeName);
  checkArguments(info, 1, {JsType::Number}, "NapiCorvane::setLoopcloudVolume");
  // Not limited: above 1 amplifies, below 0 inverts.
  engine.setLoopcloudVolume(static_cast<float>(info[0].As<Napi::Number>().DoubleValue()));
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value NapiCorvane::processLoopcloudAudio(const Napi::CallbackInfo& info) {
  throw Napi::Error::New(info.Env(), "processLoopcloudAudio: not available yet");
}
