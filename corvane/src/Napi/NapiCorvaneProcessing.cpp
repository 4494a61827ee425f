// Lane processing: the per-block call, latency set-up, resets, load readings,
// and the path by which plug-in parameter changes reach the host's function.
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "ArgumentGuards.h"
#include "AudioPlayhead.h"
#include "CorvaneArguments.h"
#include "MessageThreadCalls.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

#include <limits>

#include "ArgumentGuards.h"

namespace {

// The engine's fixed block length; its compensation delays are sized by it.
constexpr size_t blockSamples = 2048;

// The two properties the host must send although nothing reads them.
void requireNumber(const Napi::CallbackInfo& info, const Napi::Object& playhead, const char* key, const char* missing,
                   const char* notNumber, const char* caller) {
  const Napi::Value value = playhead.Get(key);
  if (value.IsNumber()) return;
  refuseCall(info, value.IsUndefined() && !playhead.Has(key) ? missing : notNumber, caller, false);
}

}  // namespace

Napi::Value NapiCorvane::processAudio(const Napi::CallbackInfo& info) {
  static constexpr const char* caller = "NapiCorvane::processAudio";
  audioLogNapiArgs(info, "processAudio");
  checkArgumentCount(info, 4, caller);
  checkArgumentTypes(info, {JsType::Number}, caller);
  const size_t lane = CorvaneModels::getLaneIndex(info[0]);
  float* channels[2] = {checkedBlockChannel(info, 1, blockSamples, caller),
                        checkedBlockChannel(info, 2, blockSamples, caller)};
  checkArgumentType(info, 3, JsType::Object, caller);
  const Napi::Object playheadObject = info[3].As<Napi::Object>();
  AudioPlayhead playhead;
  CorvaneModels::fromNapiAudioPlayhead(playhead, playheadObject);
  requireNumber(info, playheadObject, "trackLoudness", corvane::texts::missingTrackLoudness,
                corvane::texts::trackLoudnessNotNumber, caller);
  requireNumber(info, playheadObject, "trackUuid", corvane::texts::missingTrackUuid,
                corvane::texts::trackUuidNotNumber, caller);

  // Refers to the caller's memory: the engine works on the arrays in place.
  juce::AudioBuffer<float> block(channels, 2, static_cast<int>(blockSamples));
  const ProcessingGains gains = engine->processAudio(lane, block, playhead);

  const Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("trackCompressorReductionGain", Napi::Number::New(env, gains.trackCompressorReductionGain));
  result.Set("trackCompressorOutputGain", Napi::Number::New(env, gains.trackCompressorOutputGain));
  result.Set("limiterOutputGain", Napi::Number::New(env, gains.limiterOutputGain));
  result.Set("limiterReductionGain", Napi::Number::New(env, gains.limiterReductionGain));
  if (gains.pluginHostLost) result.Set("pluginHostLost", Napi::Boolean::New(env, true));
  return result;
}

Napi::Value NapiCorvane::initializeProcessAudio(const Napi::CallbackInfo& info) {
  audioLogNapiArgs(info, "initializeProcessAudio");
  checkDescribedSignature(info, 1, {JsType::Number}, corvane::texts::masterChannelSignature,
                          "NapiCorvane::initializeProcessAudio");
  // The master's lane, or any other number for none: compared with the
  // lanes, never used to make one, so any whole int32 number will do.
  const LatencyPair latencies = engine->initializeProcessAudio(static_cast<int>(mixloom::wholeNumberArgument(
      info.Env(), info[0],
      {"masterChannelIndex", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()})));
  const Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("mixerLatency", Napi::Number::New(env, latencies.mixerLatency));
  result.Set("masterLatency", Napi::Number::New(env, latencies.masterLatency));
  return result;
}

Napi::Value NapiCorvane::resetProcessing(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "resetProcessing");
  checkArgumentTypes(info, {JsType::Number}, "NapiCorvane::resetProcessing");
  engine->resetProcessing(CorvaneModels::getLaneIndex(info[0]));
  return info.Env().Null();
}

Napi::Value NapiCorvane::reset(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "reset");
  MIXLOOM_LOG(mixloom::LogLevel::INFO, corvane::texts::resettingState);
  corvane::runNeedingMessageThread(info, "reset", [this] { engine->reset(); });
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::stateReset);
  return info.Env().Null();
}

Napi::Value NapiCorvane::getProcessingPerformance(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("cpu", Napi::Number::New(env, engine->getProcessingPerformance()));
  return result;
}

Napi::Value NapiCorvane::getProcessingPerformancePerPlugin(const Napi::CallbackInfo& info) {
  checkDescribedSignature(info, 1, {JsType::Number}, corvane::texts::laneIndexSignature,
                          "NapiCorvane::getProcessingPerformancePerPlugin");
  const auto loads = engine->getProcessingPerformancePerPlugin(CorvaneModels::getLaneIndex(info[0]));
  const Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  for (const auto& [id, load] : loads) result.Set(id.toDashedString().toStdString(), Napi::Number::New(env, load));
  return result;
}

Napi::Value NapiCorvane::supplyParameterChangedCallback(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "supplyParameterChangedCallback");
  checkArguments(info, 1, {JsType::Function}, "NapiCorvane::supplyParameterChangedCallback");
  parameterChangedCallback = Napi::Persistent(info[0].As<Napi::Function>());
  return info.Env().Null();
}

// A plug-in reports a change from inside its own notification, and for an
// edit in its window from inside its own code. The host's function may well
// remove that plug-in or reset the lanes, so it is not called there: the
// change is posted to the message thread and delivered on a later turn of
// the event pump, when no plug-in code is left on the stack. The engine
// holds the only owner of `alive`, so a change still queued when the engine
// (and with it this object's state) is gone is dropped.
void NapiCorvane::installParameterChangedForwarder() {
  // What the host's function receives, copied when the plug-in reports it.
  struct Change {
    size_t lane;
    std::string pluginId;
    std::string parameterName;
    std::string parameterId;
    float value;
  };
  const auto deliver = [this](const Change& reported) {
    // The message thread runs another environment's JavaScript: this
    // object's function cannot be called there.
    if (std::this_thread::get_id() != javaScriptThread) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::parameterChangeOffThread);
      return;
    }
    if (parameterChangedCallback.IsEmpty()) {
      missingFunctionLog.writeToLog(mixloom::LogLevel::ERROR, corvane::texts::parameterFunctionMissing);
      return;
    }
    // Whatever the host's function throws ends here: it is logged and the
    // change counts as delivered.
    try {
      const Napi::Env env = parameterChangedCallback.Env();
      Napi::HandleScope scope(env);
      Napi::Object change = Napi::Object::New(env);
      change.Set("laneIndex", Napi::Number::New(env, static_cast<double>(reported.lane)));
      change.Set("pluginId", Napi::String::New(env, reported.pluginId));
      change.Set("parameterName", Napi::String::New(env, reported.parameterName));
      change.Set("parameterId", Napi::String::New(env, reported.parameterId));
      change.Set("value", Napi::Number::New(env, reported.value));
      parameterChangedCallback.Value().Call(env.Undefined(), {change});
    } catch (const Napi::Error& error) {
      // A thrown value that is no Error has no message: its text stands in.
      const std::string what = error.Message().empty() ? napiValueToHumanReadableString(error.Value()) : error.Message();
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::parameterFunctionThrew + juce::String::fromUTF8(what.c_str()));
    } catch (const std::exception& error) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::parameterFunctionThrew + juce::String::fromUTF8(error.what()));
    } catch (...) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, juce::String(corvane::texts::parameterFunctionThrew) + "unknown exception");
    }
  };
  auto alive = std::make_shared<bool>(true);
  engine->setParameterChangedCallback(
      [alive, deliver](size_t lane, const juce::Uuid& pluginId, const Parameter& parameter) {
        Change reported{lane, pluginId.toDashedString().toStdString(), parameter.name.toStdString(),
                        parameter.id.toStdString(), parameter.getEffectiveValue()};
        juce::MessageManager::callAsync([weak = std::weak_ptr<bool>(alive), deliver, reported = std::move(reported)] {
          if (!weak.expired()) deliver(reported);
        });
      });
}
