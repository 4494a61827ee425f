// Hooks into one Corvane object's engine, each taking the object first, and
// convertLayout, the product's layout converter on a layout of the test's:
//   laneIndices(corvane)                       the lanes the engine holds
//   reportParameterChange(corvane, lane, pluginId, fields)
//       reports a change of a parameter built from fields (id, name, type,
//       min, max, default, value) through the lane's plug-in group, as a
//       plug-in does on the message thread
//   touchPluginParameter(corvane, lane, pluginId, parameterId, value)
//       sets a hosted plug-in's parameter (0 to 1) the way its editor does,
//       so that the plug-in reports the change; false when there is none
//   lanePlayhead(corvane, lane)               the fields present in the playhead
//                                              the lane last processed with
//   convertLayout([fields...])                 the product's JavaScript form of a
//                                              layout built from these fields
//   processNatively(corvane, lane, blocks[, left, right])
//       runs the engine's processAudio on a block of its own (or on the two
//       Float32Arrays of 2048 samples given) `blocks` times
//       and returns the nanoseconds per block, the engine's share of what a
//       processAudio call from JavaScript costs
#include <chrono>
#include <cmath>

#include "ClassCoreTesting.h"
#include "CorvaneModels.h"
#include "NapiCorvane.h"

class CorvaneCoreTesting {
 public:
  static CorvaneEngine& engineOf(const Napi::Value& corvane) {
    return *NapiCorvane::Unwrap(corvane.As<Napi::Object>())->engine;
  }
};

namespace {

juce::String text(const Napi::Value& value) { return juce::String::fromUTF8(value.ToString().Utf8Value().c_str()); }

float number(const Napi::Object& fields, const char* key, float otherwise) {
  return fields.Has(key) ? fields.Get(key).As<Napi::Number>().FloatValue() : otherwise;
}

Napi::Value laneIndices(const Napi::CallbackInfo& info) {
  const auto& lanes = CorvaneCoreTesting::engineOf(info[0]).getLanes();
  Napi::Array indices = Napi::Array::New(info.Env(), lanes.size());
  uint32_t i = 0;
  for (const auto& entry : lanes) indices.Set(i++, Napi::Number::New(info.Env(), static_cast<double>(entry.first)));
  return indices;
}

Parameter parameterOf(const Napi::Object& fields) {
  Parameter parameter;
  parameter.id = text(fields.Get("id"));
  parameter.name = text(fields.Get("name"));
  parameter.type = static_cast<ParameterType>(fields.Get("type").As<Napi::Number>().Int32Value());
  parameter.min = number(fields, "min", 0.0f);
  parameter.max = number(fields, "max", 1.0f);
  parameter.defaultValue = number(fields, "default", 0.0f);
  if (fields.Has("center")) parameter.centerValue = number(fields, "center", 0.0f);
  if (fields.Has("options")) {
    const Napi::Array options = fields.Get("options").As<Napi::Array>();
    for (uint32_t i = 0; i < options.Length(); ++i) parameter.options.add(text(options.Get(i)));
  }
  parameter.value = number(fields, "value", 0.0f);
  return parameter;
}

Napi::Value convertLayout(const Napi::CallbackInfo& info) {
  const Napi::Array list = info[0].As<Napi::Array>();
  ParameterLayout layout;
  for (uint32_t i = 0; i < list.Length(); ++i) layout.addParameter(parameterOf(list.Get(i).As<Napi::Object>()));
  return CorvaneModels::toNapiParameterLayout(info.Env(), layout);
}

Napi::Value reportParameterChange(const Napi::CallbackInfo& info) {
  CorvaneEngine& engine = CorvaneCoreTesting::engineOf(info[0]);
  const size_t lane = static_cast<size_t>(info[1].As<Napi::Number>().Int64Value());
  const PluginInstanceId id(text(info[2]));
  const Parameter parameter = parameterOf(info[3].As<Napi::Object>());
  auto& group = engine.getOrCreateCorvaneInstance(lane).getPluginGroup();
  if (group.onParameterChanged) group.onParameterChanged(id, parameter);
  return info.Env().Undefined();
}

Napi::Value touchPluginParameter(const Napi::CallbackInfo& info) {
  CorvaneEngine& engine = CorvaneCoreTesting::engineOf(info[0]);
  const size_t lane = static_cast<size_t>(info[1].As<Napi::Number>().Int64Value());
  const PluginInstanceId id(text(info[2]));
  const juce::String parameterId = text(info[3]);
  const float value = info[4].As<Napi::Number>().FloatValue();
  for (const auto& plugin : engine.getOrCreateCorvaneInstance(lane).pluginGroup.getPlugins()) {
    if (plugin->getInstanceId() != id) continue;
    const Parameter* record = plugin->getParameterForParameterId(parameterId);
    if (record == nullptr || record->processorParameter == nullptr) break;
    record->processorParameter->setValueNotifyingHost(value);
    return Napi::Boolean::New(info.Env(), true);
  }
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value lanePlayhead(const Napi::CallbackInfo& info) {
  CorvaneEngine& engine = CorvaneCoreTesting::engineOf(info[0]);
  const auto& position =
      engine.getOrCreateCorvaneInstance(static_cast<size_t>(info[1].As<Napi::Number>().Int64Value())).playhead.position;
  const Napi::Env env = info.Env();
  Napi::Object fields = Napi::Object::New(env);
  fields.Set("isPlaying", position.getIsPlaying());
  if (const auto bpm = position.getBpm()) fields.Set("bpm", *bpm);
  if (const auto samples = position.getTimeInSamples()) fields.Set("timeInSamples", static_cast<double>(*samples));
  if (const auto seconds = position.getTimeInSeconds()) fields.Set("timeInSeconds", *seconds);
  if (const auto ppq = position.getPpqPosition()) fields.Set("ppqPosition", *ppq);
  return fields;
}

Napi::Value processNatively(const Napi::CallbackInfo& info) {
  CorvaneEngine& engine = CorvaneCoreTesting::engineOf(info[0]);
  const size_t lane = static_cast<size_t>(info[1].As<Napi::Number>().Int64Value());
  const int blocks = info[2].As<Napi::Number>().Int32Value();
  // With two Float32Arrays of 2048 samples the engine works on their memory,
  // as processAudio has it do; otherwise on a block of its own.
  float* given[2] = {nullptr, nullptr};
  juce::AudioBuffer<float> block;
  if (info.Length() >= 5) {
    given[0] = info[3].As<Napi::Float32Array>().Data();
    given[1] = info[4].As<Napi::Float32Array>().Data();
    block.setDataToReferTo(given, 2, 2048);
  } else {
    block.setSize(2, 2048);
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 2048; ++i)
        block.setSample(channel, i, 0.25f * std::sin(2.0f * juce::MathConstants<float>::pi * 441.0f * i / 44100.0f));
  }
  AudioPlayhead playhead;
  playhead.position.setIsPlaying(true);
  playhead.position.setBpm(120.0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < blocks; ++i) {
    playhead.position.setTimeInSamples(static_cast<juce::int64>(i) * 2048);
    engine.processAudio(lane, block, playhead);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return Napi::Number::New(info.Env(), blocks > 0 ? elapsed / blocks : 0.0);
}

}  // namespace

Napi::Object classCoreTesting(Napi::Env env) {
  Napi::Object hooks = Napi::Object::New(env);
  const std::pair<const char*, Napi::Function::Callback> functions[] = {
      {"laneIndices", laneIndices},
      {"reportParameterChange", reportParameterChange},
      {"touchPluginParameter", touchPluginParameter},
      {"lanePlayhead", lanePlayhead},
      {"convertLayout", convertLayout},
      {"processNatively", processNatively},
  };
  for (const auto& [name, function] : functions) hooks.Set(name, Napi::Function::New(env, function, name));
  return hooks;
}
