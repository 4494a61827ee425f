#pragma once
// One full scan of both plug-in formats for the host, with its progress.
//
// Threads: the framework's message thread; the callbacks are called on the
// thread that runs startScan, from inside it.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <mutex>

#include "PluginList.h"

class PluginScanner {
 public:
  // (format name, plug-in name, index, total, type name)
  std::function<void(const juce::String&, const juce::String&, int, int, const juce::String&)> onProgress;
  std::function<void()> onFinished;

  // Builds the list on `directory`, empties it and its blacklist when `clear`
  // is set, and scans every plug-in of both formats, saving as it goes.
  void startScan(const juce::File& directory, const juce::Array<juce::File>& directories, bool clear);

  std::mutex listMutex;
  // Kept alive until the scanner goes.
  std::shared_ptr<PluginList> pluginList;
};
