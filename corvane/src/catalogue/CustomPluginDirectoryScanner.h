#pragma once
// Scans the plug-ins one format finds in a set of folders, one at a time,
// into a known-plug-in list. The dead-man's-pedal file names the plug-in
// under scan while its scan runs; an entry left there after the process died
// is blacklisted by the next scanner, so a plug-in that crashes the scan is
// never loaded again.
//
// Threads: the thread that runs the scan.
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

#include "CustomKnownPluginList.h"

namespace juce {

class CustomPluginDirectoryScanner {
 public:
  CustomPluginDirectoryScanner(CustomKnownPluginList& list, AudioPluginFormat& format,
                               FileSearchPath directoriesToSearch, bool searchRecursively,
                               const File& deadMansPedalFile, bool allowPluginsWhichRequireAsynchronousInstantiation);

  void setFilesOrIdentifiersToScan(const StringArray& filesOrIdentifiers);
  static void applyBlacklistingsFromDeadMansPedal(CustomKnownPluginList& list, const File& deadMansPedalFile);

  bool scanNextFile(bool dontRescanIfAlreadyInList, String& nameOfPluginBeingScanned,
                    const CustomKnownPluginList::DescriptionCallback& callback);
  bool skipNextFile();
  String getNextPluginFileThatWillBeScanned() const;
  float getProgress() const { return progress; }
  void updateProgress();
  void setDeadMansPedalFile(const StringArray& newContents);

  // The pedal file's entries, one per non-blank line.
  static StringArray readDeadMansPedalFile(const File& file);
  // Replaces the pedal file whole with the lines; nothing for an empty path.
  static void writeDeadMansPedalFile(const File& file, const StringArray& lines);

  CustomKnownPluginList& list;
  AudioPluginFormat& format;
  StringArray filesOrIdentifiersToScan;
  File deadMansPedalFile;
  StringArray failedFiles;
  std::atomic<int> nextIndex{0};
  std::atomic<float> progress{0.0f};
  bool allowAsync;
};

}  // namespace juce
