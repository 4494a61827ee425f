#pragma once
// The plug-in formats a slot can create instances of, in the order they are
// asked: "AudioUnit", then VST3.
//
// This platform has no Audio Units; AudioUnitTestFormat stands in for them so
// that every rule that tells the two formats apart runs here too. It lists
// `.component` folders, names its plug-ins "AudioUnit:" + folder name and
// creates a built-in stereo gain (one parameter "Gain", id "gain") for any
// identifier it owns. Its creation completes before createPluginInstanceAsync
// returns, as some real formats do.
//
// Threads: the framework's message thread.
#include <juce_audio_processors/juce_audio_processors.h>

class AudioUnitTestFormat : public juce::AudioPluginFormat {
 public:
  static constexpr const char* formatName = "AudioUnit";
  static constexpr const char* identifierPrefix = "AudioUnit:";

  juce::String getName() const override { return formatName; }
  void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& results,
                           const juce::String& fileOrIdentifier) override;
  bool fileMightContainThisPluginType(const juce::String& fileOrIdentifier) override;
  juce::String getNameOfPluginFromIdentifier(const juce::String& fileOrIdentifier) override;
  bool pluginNeedsRescanning(const juce::PluginDescription&) override { return false; }
  bool doesPluginStillExist(const juce::PluginDescription& description) override;
  bool canScanForPlugins() const override { return true; }
  bool isTrivialToScan() const override { return true; }
  juce::StringArray searchPathsForPlugins(const juce::FileSearchPath& directoriesToSearch, bool recursive,
                                          bool allowPluginsWhichRequireAsynchronousInstantiation) override;
  juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }

  // A description of the built-in processor under `name`.
  static juce::PluginDescription describe(const juce::String& name);

 private:
  void createPluginInstance(const juce::PluginDescription&, double initialSampleRate, int initialBufferSize,
                            PluginCreationCallback) override;
  bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override { return false; }
};

class AudioPluginFormatManager : public juce::AudioPluginFormatManager {
 public:
  AudioPluginFormatManager();
};
