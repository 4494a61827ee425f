#pragma once
// Conversions between JavaScript values and the addon's native records.
//
// Threads: the JavaScript thread. A failing Node-API call throws Napi::Error;
// wrongly typed input is logged at ERROR and replaced by a default or skipped,
// never thrown.
#include <juce_audio_processors/juce_audio_processors.h>
#include <napi.h>

class CorvaneModels {
 public:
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
};
