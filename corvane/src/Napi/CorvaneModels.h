#pragma once
// Conversions between JavaScript values and the addon's native records.
//
// Threads: the JavaScript thread. A failing Node-API call throws Napi::Error;
// wrongly typed input is logged at ERROR and replaced by a default or skipped,
// never thrown.
#include <juce_audio_processors/juce_audio_processors.h>
#include <napi.h>

#include "MultiEffects.h"
#include "ParameterLayout.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"

class AudioPlayhead;

class CorvaneModels {
 public:
  // Lanes are numbered 0 to kLaneCount - 1: far more than a mixer uses, few
  // enough that naming every one (each lane holds some megabytes) stays
  // within a desktop machine's memory.
  static constexpr int64_t kLaneCount = 64;
  // A lane number: the value coerced to a number, which must be a whole
  // number below kLaneCount; anything else (NaN, -1, 0.5, 2^32) is refused
  // with a RangeError naming the lane, before any lane is made.
  static size_t getLaneIndex(const Napi::Value& value);
  // The value coerced to text and read as an id, dashed or plain; other text
  // gives the id its characters spell, the empty text the null id.
  static PluginInstanceId getPluginInstanceId(const Napi::Value& value);

  // One object per parameter: name, parameterId, type, min, max, default,
  // then center and options when the parameter has them. The numbers of all
  // but continuous and plug-in parameters are cut toward zero.
  static Napi::Array toNapiParameterLayout(Napi::Env env, const ParameterLayout& layout);
  // errorMessage, then pluginId (dashed) when the result carries one.
  static Napi::Object toNapiPluginResult(Napi::Object object, const PluginResult& result);
  // toNapiPluginResult, then parameterLayout and description when the
  // result carries a layout.
  static Napi::Object toNapiLoadPluginResult(Napi::Object object, const LoadPluginResult& result);

  // Sets, in this order, name, pluginName, path, format, identifierString,
  // manufacturerName, version, fileOrIdentifier, uniqueId, xml,
  // descriptiveName, isEffect and isStereo on object, and returns it. name is
  // an Audio Unit's whole identifier, else the plug-in file's name without
  // its extension.
  static Napi::Object toNapiPluginDescription(Napi::Object object, const juce::PluginDescription& description);

  // A default description with only what the host may hand back filled in:
  // pluginName, format, manufacturerName, version, fileOrIdentifier,
  // uniqueId, descriptiveName and isEffect (as not isInstrument).
  static juce::PluginDescription fromNapiPluginDescription(const Napi::Object& object);

  // The array's strings that name something existing, in order, duplicates
  // kept; a missing path is skipped silently, any other element after an
  // ERROR line that quotes the whole array.
  static juce::Array<juce::File> parseFileArrayArgument(const Napi::Array& paths);

  // Marks the playhead playing and takes bpm, timeInSamples (with the time
  // in seconds at 44100 Hz) and beatPosition where each is present and a
  // number; a missing or wrongly typed one is logged at ERROR and left
  // absent.
  static void fromNapiAudioPlayhead(AudioPlayhead& playhead, const Napi::Object& object);
  // toNapiPluginResult, then data (the state's text form) when there are
  // state bytes.
  static Napi::Object toNapiGetPluginStateResult(Napi::Object object, const GetPluginStateResult& result);

  // The Corvane class: plug-ins, windows, multi-effects, Loopcloud.
  // errorMessage and pluginId as toNapiPluginResult writes them, then
  // visibility (0, 1 or 2) when errorMessage is empty.
  static Napi::Object toNapiPluginVisibilityResult(Napi::Object object, const PluginVisibilityResult& result);
  // Slot index (the key's leading decimal digits) to number; keys out of 0
  // to 8 and values that are not numbers are logged and skipped.
  static MultiEffects::Parameters fromNapiMultiEffectParameters(const Napi::Object& parameters);
};
