#pragma once
// The catalogue of installed VST3 and Audio Unit plug-ins in one plug-in data
// directory, built for one operation and dropped after it: the constructor
// reads "pluginlist.xml", every change is written back at once. It lists
// bundles by file name without loading them, runs full scans that load every
// plug-in behind the dead-man's pedal and the blacklist, completes one
// listed VST3 entry before it is loaded, and answers reads.
//
// Threads: one thread per object. Full scans and single-entry scans run on
// the framework's message thread; listing may run on any thread.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <unordered_set>

#include "CustomKnownPluginList.h"
#include "PluginFormats.h"

class PluginList {
 public:
  // (format name, plug-in name, index, total, description)
  using ScanProgressCallback = std::function<void(const juce::String&, const juce::String&, int, int,
                                                  const juce::PluginDescription&)>;
  using Filter = std::function<bool(const juce::PluginDescription&)>;

  // Replaces the machine's own VST3 folders (the ones outside the home
  // folder), as a ':'-separated list, when set; empty means none.
  static constexpr const char* systemFoldersVariable = "CORVANE_VST3_SYSTEM_DIRS";

  // Creates the directory when missing and restores the list file.
  explicit PluginList(const juce::File& pluginDataDirectory);

  // Sorts by format and replaces the list file; a failed write is logged and
  // leaves the old file as it was.
  void savePluginList();

  // The types the filter accepts (all for an empty filter), then one
  // file-only entry per VST3 file that yielded no type.
  juce::Array<juce::PluginDescription> getPlugins(const Filter& filter) const;
  std::optional<juce::PluginDescription> findPluginWithName(const juce::String& name,
                                                            const juce::StringArray& formatNames,
                                                            const Filter& filter) const;
  // Loads a listed-only VST3 entry once to learn its real type, copied into
  // `description`; false when the plug-in gave none. Other entries: true.
  bool scanSinglePluginIfNecessary(juce::PluginDescription& description, const juce::String& formatName);

  // Replaces every type by an entry per bundle found, loading nothing.
  void listPluginsWithoutOpening(const juce::Array<juce::File>& directories);
  // The format's defaults, the four fixed plug-in folders, then `directories`
  // (which receives the fixed folders too).
  juce::FileSearchPath getFileSearchPath(juce::AudioPluginFormat& format, juce::Array<juce::File>& directories) const;

  void scanPlugins(juce::AudioPluginFormat& format, bool clear, juce::Array<juce::File> directories);
  void scanPlugins(juce::Array<juce::File> directories, bool clear);

  // Names of plug-ins that are never loaded, whatever the blacklist holds.
  bool isBlacklistedPlugin(const juce::String& name) const;
  // Rejects the Loopcloud plug-in.
  Filter getLoopCloudPluginFilter() const;

  juce::File getDeadMansPedalFile() const { return directory.getChildFile(".dead_mans_pedal.txt"); }

  ScanProgressCallback scanProgressCallback;
  const juce::File directory;
  const juce::File pluginListFile;
  juce::CustomKnownPluginList knownPlugins;
  juce::VST3PluginFormat vst3Format;
  // This platform's stand-in for Audio Units.
  AudioUnitTestFormat audioUnitFormat;

 private:
  void listFormat(juce::AudioPluginFormat& format, const juce::String& extension, const juce::String& formatName,
                  juce::Array<juce::File> directories, std::unordered_set<juce::String>& listedPaths);
  void report(const juce::String& formatName, const juce::String& pluginName, int index, int total,
              const juce::PluginDescription& description) const;
  // Scans with the description's file named in the pedal file, so a crash
  // blacklists the plug-in on the next try as it does in a full scan.
  void scanSingleFileGuarded(const juce::String& fileOrIdentifier, juce::OwnedArray<juce::PluginDescription>& found);
};
