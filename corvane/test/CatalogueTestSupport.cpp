/*
 * Builds plug-in descriptions, plays back the scripted answers of a plug-in format, and reads
 * files through shell tools. hexOfFile and xpath rest on runCommand, which returns what the
 * command wrote to standard output, or an empty string if no pipe could be opened.
 */
#include "CatalogueTestSupport.h"

#include <cstdio>

namespace corvane::testing {

juce::PluginDescription makeType(const juce::String& format, const juce::String& file, int uid,
                                 const juce::String& name) {
  juce::PluginDescription d;
  d.pluginFormatName = format;
  d.fileOrIdentifier = file;
  d.uniqueId = uid;
  d.deprecatedUid = uid;
  d.name = name;
  d.descriptiveName = name;
  d.manufacturerName = "Maker";
  d.category = "Fx";
  d.version = "1.0";
  d.numInputChannels = 2;
  d.numOutputChannels = 2;
  return d;
}

void ScriptedFormat::findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& out,
                                         const juce::String& file) {
  ++searches;
  if (duringSearch) duringSearch(file);
  // The hook has already run, so it can still change this answer. For an unknown file operator[]
  // inserts an empty array and nothing is found; `out` owns the copies.
  for (auto& d : results[file]) out.add(new juce::PluginDescription(d));
}

std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::string hexOfFile(const std::string& path) {
  auto out = runCommand("xxd -p '" + path + "' | tr -d '\\n'");
  return out;
}

std::string utf16Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    // The low byte comes first, then a zero high byte: 'A' (0x41) gives 4100.
    out += digits[c >> 4];
    out += digits[c & 15];
    out += "00";
  }
  return out;
}

std::string xpath(const std::string& file, const std::string& expression) {
  // Standard error is merged in, so a complaint from xmllint shows up in the result.
  auto out = runCommand(std::string(CORVANE_XMLLINT) + " --xpath '" + expression + "' '" + file + "' 2>&1");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace corvane::testing
