#pragma once
// What an operation on a hosted plug-in or a plug-in group returns instead of
// throwing: an empty errorMessage on success, else the reason. The extensions
// add what a load, a state read or a visibility query yields.
//
// Threads: plain records, copied between threads freely.
#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

#include "ParameterLayout.h"
#include "PluginInstanceId.h"
#include "PluginVisibility.h"

struct PluginResult {
  std::optional<PluginInstanceId> pluginId;  // absent on every error made by `error`
  juce::String errorMessage;

  // Logs "PluginResult::error " + message (+ " (for lane " + laneName + ")"
  // when laneName is not empty) at ERROR, makes this record that error and
  // returns a copy of it.
  PluginResult error(const juce::String& message, const juce::String& laneName);
  // `error` with "No plugin found for plugin id " and the id's dashed form.
  PluginResult errorNotFound(const PluginInstanceId& id, const juce::String& laneName);
};

struct LoadPluginResult : PluginResult {
  juce::PluginDescription pluginDescription;       // empty when nothing was loaded
  std::optional<ParameterLayout> parameterLayout;  // absent when nothing was loaded
};

struct GetPluginStateResult : PluginResult {
  juce::MemoryBlock data;  // the plug-in's own serialisation; empty on error
};

struct PluginVisibilityResult : PluginResult {
  PluginVisibility visibility = PluginVisibility::hidden;
};
