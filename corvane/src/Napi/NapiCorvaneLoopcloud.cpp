/*
 * Opens the Loopcloud plug-in, sets its volume and runs one block of audio through it. Opening is
 * done on the message thread and reports a result object; the volume and the audio go straight to
 * the engine on the calling thread.
 */
#include "CorvaneArguments.h"
#include "MessageThreadCalls.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

Napi::Value NapiCorvane::openLoopcloud(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  LoadPluginResult result;
  // The lambda fills result through a reference to this frame, which holds because the call waits
  // until the work has been done.
  corvane::runNeedingMessageThread(info, "openLoopcloud", [&] { result = engine->openLoopcloud(); });
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::setLoopcloudVolume(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  traceLogNapiArgs(info, corvane::texts::setLoopcloudVolumeName);
  checkArguments(info, 1, {JsType::Number}, "NapiCorvane::setLoopcloudVolume");
  // Not limited: above 1 amplifies, below 0 inverts.
  engine->setLoopcloudVolume(static_cast<float>(info[0].As<Napi::Number>().DoubleValue()));
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value NapiCorvane::processLoopcloudAudio(const Napi::CallbackInfo& info) {
  static constexpr const char* caller = "NapiCorvane::processLoopcloudAudio";
  constexpr size_t blockSamples = 2048;
  audioLogNapiArgs(info, corvane::texts::processLoopcloudAudioName);
  checkArgumentCount(info, 3, caller);
  // Two channels of 2048 samples are checked before the playhead is read, so a bad argument is
  // refused before the engine touches any sample.
  float* channels[2] = {checkedBlockChannel(info, 0, blockSamples, caller),
                        checkedBlockChannel(info, 1, blockSamples, caller)};
  checkArgumentType(info, 2, JsType::Object, caller);
  AudioPlayhead playhead;
  CorvaneModels::fromNapiAudioPlayhead(playhead, info[2].As<Napi::Object>());
  // Refers to the caller's memory: the plug-in and the volume work in place.
  juce::AudioBuffer<float> block(channels, 2, static_cast<int>(blockSamples));
  engine->processLoopcloudAudio(block, playhead);
  return info.Env().Null();
}
