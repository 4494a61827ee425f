/*
 * Loads, removes, adjusts and lists the multi-effects of a lane for script. The methods check the
 * arguments, turn lane index and id into native values and pass them to the engine on the calling
 * thread. The id string from loadMultiEffect or getMultiEffectInstances is what the remove,
 * parameter and preset calls take. A bad signature is refused, while a failure in the engine comes
 * back as null or false.
 */
#include "CorvaneArguments.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

namespace {

// The whole of an ArrayBuffer, copied once.
juce::MemoryBlock presetData(const Napi::Value& value) {
  // The caller must have tested IsArrayBuffer already, since As does not convert. The copy frees
  // the engine from the script's buffer, which may be changed or collected after the call.
  Napi::ArrayBuffer buffer = value.As<Napi::ArrayBuffer>();
  return juce::MemoryBlock(buffer.Data(), buffer.ByteLength());
}

}  // namespace

Napi::Value NapiCorvane::loadMultiEffect(const Napi::CallbackInfo& info) {
  static constexpr const char* caller = "NapiCorvane::loadMultiEffect";
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  verboseLogNapiArgs(info, corvane::texts::loadMultiEffectName);
  // A Node.js Buffer is a typed array, not an ArrayBuffer, and is refused.
  const bool idUsable = info.Length() < 3 || info[2].IsNull() || info[2].IsUndefined() || info[2].IsString();
  // Tested by hand because the third argument is optional: leaving it out, null, undefined and a
  // string all pass, but a number there is refused.
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsArrayBuffer() || !idUsable)
    refuseCall(info, corvane::texts::loadMultiEffectSignature, caller);

  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  // An optional, because a default-constructed juce::Uuid is a new random id and so could not mean
  // that none was asked for.
  std::optional<juce::Uuid> requested;
  if (info.Length() >= 3 && info[2].IsString()) requested = CorvaneModels::getPluginInstanceId(info[2]);
  const auto id = engine->loadMultiEffect(laneIndex, presetData(info[1]), requested);
  if (!id) return info.Env().Null();
  return Napi::String::New(info.Env(), id->toDashedString().toStdString());
}

Napi::Value NapiCorvane::removeMultiEffect(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  verboseLogNapiArgs(info, corvane::texts::removeMultiEffectName);
  checkDescribedSignature(info, 1, {JsType::Number, JsType::String}, corvane::texts::removeMultiEffectSignature,
                          "NapiCorvane::removeMultiEffect");
  const bool removed = engine->removeMultiEffect(CorvaneModels::getLaneIndex(info[0]),
                                                CorvaneModels::getPluginInstanceId(info[1]));
  return Napi::Boolean::New(info.Env(), removed);
}

Napi::Value NapiCorvane::setMultiEffectParameters(const Napi::CallbackInfo& info) {
  traceLogNapiArgs(info, corvane::texts::setMultiEffectParametersName);
  checkDescribedSignature(info, 1, {JsType::Number, JsType::String, JsType::Object},
                          corvane::texts::setMultiEffectParametersSignature, "NapiCorvane::setMultiEffectParameters");
  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  const juce::Uuid id = CorvaneModels::getPluginInstanceId(info[1]);
  // Converted before the engine is called, so a conversion that throws leaves the effect as it
  // was.
  const MultiEffects::Parameters parameters = CorvaneModels::fromNapiMultiEffectParameters(info[2].ToObject());
  return Napi::Boolean::New(info.Env(), engine->setMultiEffectParameters(laneIndex, id, parameters));
}

Napi::Value NapiCorvane::setMultiEffectPreset(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  verboseLogNapiArgs(info, corvane::texts::setMultiEffectPresetName);
  // Reading past the last argument gives undefined, so a call with one or two arguments passes the
  // length test but fails a type test.
  if (info.Length() < 1 || !info[0].IsNumber() || !info[1].IsString() || !info[2].IsArrayBuffer())
    refuseCall(info, corvane::texts::setMultiEffectPresetSignature, "NapiCorvane::setMultiEffectPreset");
  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  const juce::Uuid id = CorvaneModels::getPluginInstanceId(info[1]);
  return Napi::Boolean::New(info.Env(), engine->setMultiEffectPreset(laneIndex, id, presetData(info[2])));
}

Napi::Value NapiCorvane::getMultiEffectInstances(const Napi::CallbackInfo& info) {
  traceLogNapiArgs(info, corvane::texts::getMultiEffectInstancesName);
  checkDescribedSignature(info, 1, {JsType::Number}, corvane::texts::laneIndexSignature,
                          "NapiCorvane::getMultiEffectInstances", true);
  const std::vector<juce::Uuid> ids = engine->getMultiEffectInstances(CorvaneModels::getLaneIndex(info[0]));
  // An empty list gives an empty array rather than null, and the ids keep the engine's order.
  Napi::Array array = Napi::Array::New(info.Env(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    array.Set(static_cast<uint32_t>(i), Napi::String::New(info.Env(), ids[i].toDashedString().toStdString()));
  return array;
}
