#pragma once
// A plug-in format whose answers each catalogue test sets, and small helpers.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <string>

namespace corvane::testing {

juce::PluginDescription makeType(const juce::String& format, const juce::String& file, int uid,
                                 const juce::String& name);

// Finds for each file what the test put in `results`, lists `listed` for any
// folders, and counts its searches; `duringSearch` runs inside each search.
class ScriptedFormat : public juce::AudioPluginFormat {
 public:
  explicit ScriptedFormat(juce::String formatName) : name(std::move(formatName)) {}

  std::map<juce::String, juce::Array<juce::PluginDescription>> results;
  juce::StringArray listed;
  juce::FileSearchPath lastSearchPath;
  std::function<void(const juce::String&)> duringSearch;
  bool needsRescan = false;
  int searches = 0;

  juce::String getName() const override { return name; }
  void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& out, const juce::String& file) override;
  bool fileMightContainThisPluginType(const juce::String& file) override { return file.endsWith(".plug"); }
  juce::String getNameOfPluginFromIdentifier(const juce::String& file) override { return "name of " + file; }
  bool pluginNeedsRescanning(const juce::PluginDescription&) override { return needsRescan; }
  bool doesPluginStillExist(const juce::PluginDescription&) override { return true; }
  bool canScanForPlugins() const override { return true; }
  bool isTrivialToScan() const override { return true; }
  juce::StringArray searchPathsForPlugins(const juce::FileSearchPath& path, bool, bool) override {
    lastSearchPath = path;
    return listed;
  }
  juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }

 private:
  void createPluginInstance(const juce::PluginDescription&, double, int, PluginCreationCallback) override {}
  bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override {
    return false;
  }
  juce::String name;
};

// A file's full path as UTF-8.
inline std::string pathOf(const juce::File& file) { return file.getFullPathName().toStdString(); }
// A file's bytes as lower-case hex, two digits a byte, via xxd.
std::string hexOfFile(const std::string& path);
// The bytes of a UTF-16 little-endian text of ASCII characters, as hex.
std::string utf16Hex(const std::string& text);
// What xmllint prints for an XPath expression on a file, without the last
// line feed.
std::string xpath(const std::string& file, const std::string& expression);
// The standard output of a shell command.
std::string runCommand(const std::string& command);

}  // namespace corvane::testing
