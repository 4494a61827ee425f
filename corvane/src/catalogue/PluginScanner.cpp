/*
 * Runs one scan from start to end inside the caller: a new list is built on the directory, its
 * progress is passed on to onProgress, and onFinished follows once scanPlugins returns.
 */
#include "PluginScanner.h"

#include "LogStatement.h"

void PluginScanner::startScan(const juce::File& directory, const juce::Array<juce::File>& directories, bool clear) {
  std::shared_ptr<PluginList> list;
  {
    // The lock covers only the replacement of the shared pointer; the local copy keeps this list
    // alive through the scan.
    const std::lock_guard<std::mutex> lock(listMutex);
    pluginList = std::make_shared<PluginList>(directory);
    list = pluginList;
  }
  list->scanProgressCallback = [this](const juce::String& formatName, const juce::String& pluginName, int index,
                                      int total, const juce::PluginDescription& description) {
    if (onProgress) onProgress(formatName, pluginName, index, total, description.descriptiveName);
  };
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Scanner: plugin list configured");
  if (clear) {
    list->knownPlugins.clear();
    list->knownPlugins.clearBlacklistedFiles();
    MIXLOOM_LOG(mixloom::LogLevel::INFO, "Scanner: plugin list cleared");
  }
  list->scanPlugins(directories, clear);
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Scanner: plugin list scanned");
  if (onFinished) onFinished();
}
