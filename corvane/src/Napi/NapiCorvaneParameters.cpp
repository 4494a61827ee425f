// The lane's parameter layouts and the values of lane and plug-in parameters.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CorvaneArguments.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

namespace {

juce::String rendered(const Napi::Value& value) {
  return juce::String::fromUTF8(napiValueToHumanReadableString(value).c_str());
}

juce::String utf8(const Napi::Value& value) { return juce::String::fromUTF8(value.ToString().Utf8Value().c_str()); }

// A finite double beyond the float range becomes the largest float of its
// sign, so that a finite value stays finite (and the cast stays defined).
float narrowed(double value) {
  constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
  return static_cast<float>(std::clamp(value, -largest, largest));
}

}  // namespace

Napi::Value NapiCorvane::getEffectBlockParameterLayout(const Napi::CallbackInfo& info) {
  return getParameterLayout(info, Corvane::EffectBlock);
}

Napi::Value NapiCorvane::getProductionEffectsParameterLayout(const Napi::CallbackInfo& info) {
  return getParameterLayout(info, Corvane::ProductionEffects);
}

Napi::Value NapiCorvane::getTransitionEffectsParameterLayout(const Napi::CallbackInfo& info) {
  return getParameterLayout(info, Corvane::TransitionEffects);
}

Napi::Value NapiCorvane::getParameterLayout(const Napi::CallbackInfo& info, Corvane::ProcessingType type) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "getParameterLayout");
  checkArguments(info, 1, {JsType::Number}, "NapiCorvane::getParameterLayout");
  const ParameterLayout* layout = engine->getParameterLayout(CorvaneModels::getLaneIndex(info[0]), type);
  // Every type the three methods pass names a layout of the lane.
  return CorvaneModels::toNapiParameterLayout(info.Env(), layout != nullptr ? *layout : ParameterLayout());
}

Napi::Value NapiCorvane::setParameters(const Napi::CallbackInfo& info) {
  static constexpr const char* caller = "NapiCorvane::setParameters";
  traceLogNapiArgs(info, "setParameters");
  checkArguments(info, 2, {JsType::Number, JsType::Object}, caller);
  const size_t lane = CorvaneModels::getLaneIndex(info[0]);

  // Every entry is read before any is applied, so a call that throws
  // changes nothing.
  const Napi::Object entries = info[1].As<Napi::Object>();
  const Napi::Array names = entries.GetPropertyNames();
  std::vector<ParameterChange> changes;
  changes.reserve(names.Length());
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value entryValue = entries.Get(names.Get(i));
    if (!entryValue.IsObject())
      refuseCall(info, corvane::texts::parametersShouldBeObjects + rendered(entryValue), caller);
    const Napi::Object entry = entryValue.As<Napi::Object>();
    if (!entry.Has("value")) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::missingValue + rendered(entry));
      continue;
    }
    const bool hasId = entry.Has("parameterId");
    if (!hasId && !entry.Has("parameterName")) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::missingParameterText + rendered(entry));
      continue;
    }
    const Napi::Value text = entry.Get(hasId ? "parameterId" : "parameterName");
    const Napi::Value value = entry.Get("value");
    // NaN and the infinities are numbers no parameter can hold: refused like
    // a value of the wrong type, the parameter keeps its value.
    const bool usableValue =
        value.IsBoolean() || (value.IsNumber() && std::isfinite(value.As<Napi::Number>().DoubleValue()));
    if (!text.IsString() || !usableValue) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::incorrectParameterTypes + rendered(entry));
      continue;
    }
    ParameterChange change;
    change.parameter = utf8(text);
    change.value = narrowed(value.ToNumber().DoubleValue());
    const Napi::Value pluginId = entry.Get("pluginId");
    if (pluginId.IsString()) {
      // Only the form the addon hands out is taken, so that a mistyped id
      // is reported instead of silently naming some other plug-in.
      const juce::String given = utf8(pluginId);
      change.pluginId = PluginInstanceId(given);
      if (change.pluginId.toDashedString() != given) {
        infoLogNapiArgs(info);
        MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::invalidPluginId + given + " in " + rendered(entry));
        continue;
      }
    }
    changes.push_back(std::move(change));
  }
  engine->setParameters(lane, changes);
  return info.Env().Null();
}

Napi::Value NapiCorvane::getParameterValue(const Napi::CallbackInfo& info) {
  traceLogNapiArgs(info, "getParameterValue");
  checkArguments(info, 3, {JsType::Number, JsType::String, JsType::String}, "NapiCorvane::getParameterValue");
  const float value = engine->getParameterValue(CorvaneModels::getLaneIndex(info[0]),
                                               CorvaneModels::getPluginInstanceId(info[1]), utf8(info[2]));
  return Napi::Number::New(info.Env(), value);
}

Napi::Value NapiCorvane::getPluginParameterValueAsText(const Napi::CallbackInfo& info) {
  traceLogNapiArgs(info, "getPluginParameterValueAsText");
  checkArguments(info, 3, {JsType::Number, JsType::String, JsType::String},
                 "NapiCorvane::getPluginParameterValueAsText");
  const juce::String text = engine->getPluginParameterValueAsText(
      CorvaneModels::getLaneIndex(info[0]), CorvaneModels::getPluginInstanceId(info[1]), utf8(info[2]));
  return Napi::String::New(info.Env(), text.toStdString());
}
