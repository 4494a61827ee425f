/*
 * Carries values between JavaScript objects and native records in both directions. The plug-in
 * converters fill an object the caller hands in and return it, so richer results build on a
 * plainer one: the load, state and visibility conversions first let toNapiPluginResult write the
 * error and id, then add their own properties when a condition holds. The incoming converters
 * tolerate a wrongly typed field or element, while the lane number throws, because an index has no
 * sensible substitute. No state is kept between calls.
 */
#include "CorvaneModels.h"

#include "ArgumentGuards.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "PropertyReaders.h"

namespace {

Napi::String text(Napi::Env env, const juce::String& value) { return Napi::String::New(env, value.toStdString()); }

}  // namespace

Napi::Object CorvaneModels::toNapiPluginDescription(Napi::Object object, const juce::PluginDescription& description) {
  const Napi::Env env = object.Env();
  const juce::String& fileOrIdentifier = description.fileOrIdentifier;
  // An Audio Unit is identified by a text rather than a file, and reading that text as a path
  // would cut it at its last slash. A path such as "/Plug-Ins/Echo.vst3" gives "Echo".
  const juce::String name = fileOrIdentifier.startsWith("AudioUnit")
                                ? fileOrIdentifier
                                : juce::File(fileOrIdentifier).getFileNameWithoutExtension();
  object.Set("name", text(env, name));
  object.Set("pluginName", text(env, description.name));
  object.Set("path", text(env, fileOrIdentifier));
  object.Set("format", text(env, description.pluginFormatName));
  object.Set("identifierString", text(env, description.createIdentifierString()));
  object.Set("manufacturerName", text(env, description.manufacturerName));
  object.Set("version", text(env, description.version));
  object.Set("fileOrIdentifier", text(env, fileOrIdentifier));
  object.Set("uniqueId", Napi::Number::New(env, description.uniqueId));
  object.Set("xml", text(env, description.createXml()->toString()));
  object.Set("descriptiveName", text(env, description.descriptiveName));
  object.Set("isEffect", Napi::Boolean::New(env, !description.isInstrument));
  // The two sides are tested differently: extra inputs are fine, extra outputs are not. 4 in and 2
  // out counts as stereo, while 0 in and 2 out, common for an instrument, does not.
  object.Set("isStereo",
             Napi::Boolean::New(env, description.numInputChannels >= 2 && description.numOutputChannels == 2));
  return object;
}

juce::PluginDescription CorvaneModels::fromNapiPluginDescription(const Napi::Object& object) {
  juce::PluginDescription description;
  // One default for the text fields, so a missing or wrongly typed one ends up empty. The
  // identifierString, xml, path and isStereo that toNapiPluginDescription writes are not read
  // back.
  const juce::String none;
  description.name = getPropertyOrDefault(object.Get("pluginName"), none);
  description.pluginFormatName = getPropertyOrDefault(object.Get("format"), none);
  description.manufacturerName = getPropertyOrDefault(object.Get("manufacturerName"), none);
  description.version = getPropertyOrDefault(object.Get("version"), none);
  description.fileOrIdentifier = getPropertyOrDefault(object.Get("fileOrIdentifier"), none);
  description.uniqueId = getPropertyOrDefault(object.Get("uniqueId"), 0);
  description.descriptiveName = getPropertyOrDefault(object.Get("descriptiveName"), none);
  // The default belongs to isEffect, before the negation: an object without it reads as true, so
  // the description is not an instrument.
  description.isInstrument = !getPropertyOrDefault(object.Get("isEffect"), true);
  return description;
}

juce::Array<juce::File> CorvaneModels::parseFileArrayArgument(const Napi::Array& paths) {
  juce::Array<juce::File> files;
  // Walks the keys rather than counting to the length, so a hole in a sparse array is not visited:
  // with elements at 0 and 2 only, there are two keys.
  const Napi::Array names = paths.GetPropertyNames();
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value element = paths.Get(names.Get(i));
    if (!element.IsString()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR,
                  corvane::texts::notAStringArray + juce::String::fromUTF8(napiValueToHumanReadableString(paths).c_str()));
      continue;
    }
    const std::string path = element.As<Napi::String>().Utf8Value();
    // An empty text names no file and is dropped without a log line.
    if (path.empty()) continue;
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    // F_OK asks only whether the path exists, so a directory passes, as does a file that cannot be
    // read; a link whose target is gone does not.
    if (access(file.getFullPathName().toRawUTF8(), F_OK) == 0) files.add(file);
  }
  return files;
}

size_t CorvaneModels::getLaneIndex(const Napi::Value& value) {
  // Coercion follows JavaScript: the text "3" becomes lane 3 and null becomes lane 0, while
  // undefined becomes NaN and is refused below.
  const double lane = value.ToNumber().DoubleValue();
  // Both bounds are included, so 63 is the last lane and 64 throws.
  const auto index = mixloom::wholeNumberWithin(lane, 0, kLaneCount - 1);
  if (!index) {
    throw Napi::RangeError::New(value.Env(), mixloom::outOfRangeText({"laneIndex", 0, kLaneCount - 1}, lane));
  }
  return static_cast<size_t>(*index);
}

PluginInstanceId CorvaneModels::getPluginInstanceId(const Napi::Value& value) {
  // Undefined coerces to the text "undefined", not to the empty text that stands for the null id.
  return PluginInstanceId(juce::String::fromUTF8(value.ToString().Utf8Value().c_str()));
}

Napi::Array CorvaneModels::toNapiParameterLayout(Napi::Env env, const ParameterLayout& layout) {
  const auto& parameters = layout.getParameters();
  Napi::Array array = Napi::Array::New(env, parameters.size());
  for (size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& parameter = *parameters[i];
    // Decides for min, max, default and center alike, so one parameter never mixes whole and
    // fractional numbers.
    const bool fractional =
        parameter.type == ParameterType::continuous || parameter.type == ParameterType::pluginParameter;
    const auto number = [&](float stored) {
      // trunc cuts toward zero, so a stored 2.7 is handed over as 2 and -2.7 as -2; a fractional
      // parameter keeps its value, widened to double.
      return Napi::Number::New(env, fractional ? static_cast<double>(stored) : std::trunc(static_cast<double>(stored)));
    };
    Napi::Object object = Napi::Object::New(env);
    object.Set("name", text(env, parameter.name));
    object.Set("parameterId", text(env, parameter.id));
    // The type crosses as the enumerator's number, so reordering ParameterType changes what
    // JavaScript receives.
    object.Set("type", Napi::Number::New(env, static_cast<int>(parameter.type)));
    object.Set("min", number(parameter.min));
    object.Set("max", number(parameter.max));
    object.Set("default", number(parameter.defaultValue));
    if (parameter.centerValue) object.Set("center", number(*parameter.centerValue));
    if (!parameter.options.isEmpty()) {
      Napi::Array options = Napi::Array::New(env, static_cast<size_t>(parameter.options.size()));
      for (int option = 0; option < parameter.options.size(); ++option)
        options.Set(static_cast<uint32_t>(option), text(env, parameter.options[option]));
      object.Set("options", options);
    }
    array.Set(static_cast<uint32_t>(i), object);
  }
  return array;
}

Napi::Object CorvaneModels::toNapiPluginResult(Napi::Object object, const PluginResult& result) {
  const Napi::Env env = object.Env();
  // Set even when it is empty, so the host tells success from failure by the text and not by the
  // property's presence.
  object.Set("errorMessage", text(env, result.errorMessage));
  if (result.pluginId) object.Set("pluginId", text(env, result.pluginId->toDashedString()));
  return object;
}

Napi::Object CorvaneModels::toNapiLoadPluginResult(Napi::Object object, const LoadPluginResult& result) {
  toNapiPluginResult(object, result);
  // The layout's presence also decides about the description: without a layout neither property is
  // set, even if the native record has a description filled in.
  if (result.parameterLayout) {
    const Napi::Env env = object.Env();
    object.Set("parameterLayout", toNapiParameterLayout(env, *result.parameterLayout));
    object.Set("description", toNapiPluginDescription(Napi::Object::New(env), result.pluginDescription));
  }
  return object;
}

#include "AudioPlayhead.h"
#include "CorvaneCheck.h"

void CorvaneModels::fromNapiAudioPlayhead(AudioPlayhead& playhead, const Napi::Object& object) {
  auto& position = playhead.position;
  // Set whatever the object holds, even when none of the three fields can be used.
  position.setIsPlaying(true);
  // Each field is read only when it is there and a number, so a host that
  // leaves one out still gets its block processed, with that field unknown.
  // This runs for every block, so a present number costs one property read
  // and the texts are made only for a failure.
  const auto number = [&object](const char* key, const char* missing, const char* notNumber) -> Napi::Value {
    const Napi::Value value = object.Get(key);
    if (value.IsNumber()) return value;
    // A property that exists but holds undefined is not missing: { bpm: undefined } gets the text
    // about the type, {} the one about the missing property. Has is asked only once Get has
    // returned undefined.
    mixloom::corvaneCheck(false, value.IsUndefined() && !object.Has(key) ? missing : notNumber);
    // The empty value means "nothing to set" and differs from JavaScript's undefined; callers test
    // IsEmpty before they cast it.
    return {};
  };
  if (const Napi::Value bpm = number("bpm", corvane::texts::missingBpm, corvane::texts::bpmNotNumber); !bpm.IsEmpty())
    position.setBpm(bpm.As<Napi::Number>().DoubleValue());
  if (const Napi::Value time = number("timeInSamples", corvane::texts::missingTimeInSamples,
                                      corvane::texts::timeInSamplesNotNumber);
      !time.IsEmpty()) {
    // A fraction is dropped, and Node-API turns NaN and the infinities into 0.
    const juce::int64 samples = time.As<Napi::Number>().Int64Value();
    position.setTimeInSamples(samples);
    // Derived from the same whole sample count, so the two times agree: 88200 samples give 2.0
    // seconds.
    position.setTimeInSeconds(static_cast<double>(samples) / 44100.0);
  }
  if (const Napi::Value beat = number("beatPosition", corvane::texts::missingBeatPosition,
                                      corvane::texts::beatPositionNotNumber);
      !beat.IsEmpty())
    position.setPpqPosition(beat.As<Napi::Number>().DoubleValue());
}

Napi::Object CorvaneModels::toNapiGetPluginStateResult(Napi::Object object, const GetPluginStateResult& result) {
  toNapiPluginResult(object, result);
  if (result.data.getSize() > 0) {
    // JUCE's own text form, the byte count and a dot before the characters, which a standard
    // base64 decoder does not read; MemoryBlock::fromBase64Encoding does.
    const juce::String state = result.data.toBase64Encoding();
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::stateLabel + state);
    object.Set("data", text(object.Env(), state));
  }
  return object;
}

// The Corvane class: plug-ins, windows, multi-effects, Loopcloud.

Napi::Object CorvaneModels::toNapiPluginVisibilityResult(Napi::Object object, const PluginVisibilityResult& result) {
  toNapiPluginResult(object, result);
  // Without this test a failed call would report a visibility nobody determined.
  if (result.errorMessage.isEmpty())
    object.Set("visibility", Napi::Number::New(object.Env(), static_cast<int>(result.visibility)));
  return object;
}

MultiEffects::Parameters CorvaneModels::fromNapiMultiEffectParameters(const Napi::Object& parameters) {
  MultiEffects::Parameters slots;
  const Napi::Array names = parameters.GetPropertyNames();
  // A function rather than a text, so the map is not written out ahead of the loop for input that
  // has nothing wrong.
  const auto whole = [&] { return juce::String::fromUTF8(napiValueToHumanReadableString(parameters).c_str()); };
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    const Napi::Value value = parameters.Get(name);
    if (!value.IsNumber()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::parametersNotAMap + whole());
      continue;
    }
    // The key's leading blanks, sign and digits, as C reads an integer; a
    // key without digits reads as slot 0.
    const long index = std::strtol(name.ToString().Utf8Value().c_str(), nullptr, 10);
    // strtol clamps a number too large for a long, so such a key fails here as well. "7x" sets
    // slot 7, "-1" and "9" are refused, and keys that read as the same slot overwrite each other
    // in key order.
    if (index < 0 || index >= static_cast<long>(slots.size())) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::parameterIndexOutOfRange + whole());
      continue;
    }
    slots[static_cast<size_t>(index)] = value.ToNumber().FloatValue();
  }
  return slots;
}
