/*
 * Holds the plug-in catalogue, loads it from pluginlist.xml and saves it again around scans. The
 * catalogue is filled in two ways: listPluginsWithoutOpening enters bundles by file name alone,
 * while scanPlugins runs a directory scanner per format to read their real types. An entry made by
 * listing has no unique id or version; scanSinglePluginIfNecessary uses the missing id to scan it
 * on demand, and a full scan removes it by the missing version. Lookups by name go through
 * getPlugins, which adds typeless VST3 files to the known types.
 */
#include "PluginList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <unordered_set>

#include "AtomicFileReplace.h"
#include "CustomPluginDirectoryScanner.h"
#include "LogStatement.h"

namespace {

constexpr const char* vst3FormatName = "VST3";
constexpr const char* audioUnitFormatName = "AudioUnit";

// Plug-in folders of the other platform the host also runs on; searched here
// too, so a user's folder laid out that way is still found.
constexpr const char* fixedPluginFolders[] = {
    "/Library/Audio/Plug-Ins/Components",
    "/Library/Audio/Plug-Ins/VST3",
    "~/Library/Audio/Plug-Ins/Components",
    "~/Library/Audio/Plug-Ins/VST3",
};

// The format's own folders; the machine-wide ones give way to the setting
// when it is present, so a test run never meets the machine's plug-ins.
juce::FileSearchPath defaultLocations(juce::AudioPluginFormat& format) {
  const auto defaults = format.getDefaultLocationsToSearch();
  const char* replacement = std::getenv(PluginList::systemFoldersVariable);
  const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
  juce::FileSearchPath result;
  bool replaced = false;
  for (int i = 0; i < defaults.getNumPaths(); ++i) {
    const auto folder = defaults[i];
    // Folders under the home directory are kept. With /usr/lib/vst3 and /usr/local/lib/vst3 as
    // machine-wide defaults and the setting "/a:/b", the result holds /a and /b once, at the place
    // of the first.
    if (replacement == nullptr || folder == home || folder.isAChildOf(home)) {
      result.add(folder);
    } else if (!replaced) {
      replaced = true;
      for (const auto& token : juce::StringArray::fromTokens(replacement, ":", ""))
        if (juce::File::isAbsolutePath(token)) result.add(juce::File(token));
    }
  }
  return result;
}

// Describes a bundle that was not opened. uniqueId and version keep their empty defaults, which
// mark the entry as unscanned for scanSinglePluginIfNecessary and scanPlugins; the stereo channel
// counts are assumed, not read.
juce::PluginDescription listedEntry(const juce::File& bundle, const juce::String& formatName) {
  juce::PluginDescription entry;
  entry.name = bundle.getFileNameWithoutExtension();
  entry.pluginFormatName = formatName;
  entry.fileOrIdentifier = bundle.getFullPathName();
  entry.numInputChannels = 2;
  entry.numOutputChannels = 2;
  return entry;
}

// uniqueId stays 0 here too, yet scanSinglePluginIfNecessary does not scan such an entry, because
// it finds the file among the unreported types. The format can be fixed because getPlugins passes
// VST3 entries only.
juce::PluginDescription fileOnlyEntry(const juce::UnreportedTypePluginDescription& unreported) {
  juce::PluginDescription entry;
  entry.name = juce::File::createFileWithoutCheckingPath(unreported.file).getFileNameWithoutExtension();
  entry.descriptiveName = entry.name;
  entry.pluginFormatName = vst3FormatName;
  entry.fileOrIdentifier = unreported.file;
  entry.lastFileModTime = unreported.fileTime;
  entry.lastInfoUpdateTime = unreported.infoUpdateTime;
  return entry;
}

// Every file and folder under `folder`, parents before their contents,
// following links, but entering each folder once per search folder: a link
// back up the tree would otherwise list the same bundles again at every
// level until the path gets too long. Only links and entries whose kind the
// file system does not report cost a look-up of their own, as with find.
void collectRecursively(const std::string& folder, juce::Array<juce::File>& items,
                        std::set<std::pair<dev_t, ino_t>>& entered) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  struct stat status {};
  // Device and inode identify the folder whatever path led to it: if /p/back links to /p, the
  // second visit finds the pair already entered and stops.
  if (::fstat(::dirfd(dir), &status) != 0 || !entered.emplace(status.st_dev, status.st_ino).second) {
    ::closedir(dir);
    return;
  }
  // Read the whole folder before going down, so one descriptor is open per
  // level at most for as short as possible.
  std::vector<std::pair<std::string, bool>> children;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string child = prefix + entry->d_name;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat target {};
      // stat follows links; a broken link fails here and is listed as a plain item but not
      // entered.
      isFolder = ::stat(child.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    children.emplace_back(std::move(child), isFolder);
  }
  ::closedir(dir);
  for (const auto& [child, isFolder] : children) {
    items.add(juce::File(juce::String::fromUTF8(child.c_str())));
    if (isFolder) collectRecursively(child, items, entered);
  }
}

bool namesExistingFile(const juce::String& fileOrIdentifier) {
  return juce::File::isAbsolutePath(fileOrIdentifier) && juce::File(fileOrIdentifier).exists();
}

}  // namespace

// A missing or unparsable list file leaves the catalogue empty, and a folder that cannot be
// created is only logged, so construction goes on either way.
PluginList::PluginList(const juce::File& pluginDataDirectory)
    : directory(pluginDataDirectory), pluginListFile(pluginDataDirectory.getChildFile("pluginlist.xml")) {
  directory.createDirectory();
  if (!directory.isDirectory())
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Failed to create plugin list directory: " + directory.getFullPathName());
  if (auto xml = juce::parseXML(pluginListFile)) {
    MIXLOOM_LOG(mixloom::LogLevel::INFO, "Restoring plugin list from '" + pluginListFile.getFullPathName() + "'");
    knownPlugins.recreateFromXml(*xml);
  }
}

void PluginList::savePluginList() {
  knownPlugins.sort(juce::KnownPluginList::sortByFormat, true);
  const auto xml = knownPlugins.createXml();
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Save plugin list state to '" + pluginListFile.getFullPathName() + "'");
  // The framework's default text format already ends its lines in CR LF.
  const auto text = xml->toString();
  if (!mixloom::file::replaceFileAtomically(pluginListFile.getFullPathName().toStdString(), text.toRawUTF8(),
                                            text.getNumBytesAsUTF8()))
    MIXLOOM_LOG(mixloom::LogLevel::ERROR,
                "Failed to save plugin list state to '" + pluginListFile.getFullPathName() + "'");
}

// The filter applies to the known types only; typeless files are added whatever it says.
juce::Array<juce::PluginDescription> PluginList::getPlugins(const Filter& filter) const {
  juce::Array<juce::PluginDescription> plugins;
  for (const auto& type : knownPlugins.getTypes())
    if (!filter || filter(type)) plugins.add(type);
  for (const auto& unreported : knownPlugins.unreportedTypes)
    if (unreported.format == vst3FormatName) plugins.add(fileOnlyEntry(unreported));
  return plugins;
}

std::optional<juce::PluginDescription> PluginList::findPluginWithName(const juce::String& name,
                                                                      const juce::StringArray& formatNames,
                                                                      const Filter& filter) const {
  // Asks without a filter and applies its own below, so that typeless files are filtered as well.
  for (const auto& plugin : getPlugins({})) {
    if (filter && !filter(plugin)) continue;
    if (!formatNames.contains(plugin.pluginFormatName)) continue;
    // Matching the file name too finds a plug-in whose reported name differs from its bundle's:
    // for an existing /x/Foo.vst3 that calls itself "Foo Pro", both names work. The first match
    // wins.
    const bool fileMatches = namesExistingFile(plugin.fileOrIdentifier) &&
                             juce::File(plugin.fileOrIdentifier).getFileNameWithoutExtension() == name;
    if (fileMatches || plugin.name == name) return plugin;
  }
  return std::nullopt;
}

// Returns true when description needs no scan here or was replaced by the scan's first type, and
// false when the scan found none, leaving it unchanged.
bool PluginList::scanSinglePluginIfNecessary(juce::PluginDescription& description, const juce::String& formatName) {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Scanning plugin if necessary");
  if (description.uniqueId != 0 || formatName != vst3FormatName) return true;
  MIXLOOM_LOG(mixloom::LogLevel::INFO,
              "Scanning plugin... (" + description.fileOrIdentifier + " " + formatName + ")");
  for (const auto& unreported : knownPlugins.unreportedTypes) {
    if (unreported.file == description.fileOrIdentifier && unreported.format == description.pluginFormatName) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Not scanning protected plugins...");
      return true;
    }
  }
  // Old entries go first, or the scan, which skips files already listed and current, could hand
  // the stale entry back. Each round removes at least the type it found, so the loop ends.
  while (const auto listed = knownPlugins.getTypeForFile(description.fileOrIdentifier))
    knownPlugins.removeType(*listed);
  juce::OwnedArray<juce::PluginDescription> found;
  scanSingleFileGuarded(description.fileOrIdentifier, found);
  savePluginList();
  if (found.isEmpty()) return false;
  description = *found[0];
  return true;
}

void PluginList::scanSingleFileGuarded(const juce::String& fileOrIdentifier,
                                       juce::OwnedArray<juce::PluginDescription>& found) {
  // What an earlier crash left in the pedal file is blacklisted first, so a
  // plug-in that took the process down here is not loaded a second time.
  const auto pedal = getDeadMansPedalFile();
  juce::CustomPluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal(knownPlugins, pedal);
  auto lines = juce::CustomPluginDirectoryScanner::readDeadMansPedalFile(pedal);
  lines.removeString(fileOrIdentifier);
  lines.add(fileOrIdentifier);
  juce::CustomPluginDirectoryScanner::writeDeadMansPedalFile(pedal, lines);

  AudioPluginFormatManager formats;
  knownPlugins.scanAndAddDragAndDroppedFiles(formats, juce::StringArray(fileOrIdentifier), found);

  // Not reached if the scan crashes or throws, which leaves the entry for the next call to
  // blacklist. Entries of earlier crashes stay in the file.
  lines.removeString(fileOrIdentifier);
  if (lines.isEmpty())
    pedal.deleteFile();
  else
    juce::CustomPluginDirectoryScanner::writeDeadMansPedalFile(pedal, lines);
}

// Starts from an empty catalogue but keeps the blacklist, and does not save the result. No plug-in
// is loaded, so names come from the paths.
void PluginList::listPluginsWithoutOpening(const juce::Array<juce::File>& directories) {
  knownPlugins.clear();
  // Every type is entered by this listing from here on, so the paths it has
  // entered answer "is this path listed" without walking all types each time.
  std::unordered_set<juce::String> listedPaths;
  listFormat(vst3Format, ".vst3", vst3FormatName, directories, listedPaths);
  listFormat(audioUnitFormat, ".component", audioUnitFormatName, directories, listedPaths);
}

// directories is a copy, because getFileSearchPath appends the fixed folders to it.
void PluginList::listFormat(juce::AudioPluginFormat& format, const juce::String& extension,
                            const juce::String& formatName, juce::Array<juce::File> directories,
                            std::unordered_set<juce::String>& listedPaths) {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Plugin listing starting");
  const auto searchPath = getFileSearchPath(format, directories);
  juce::Array<juce::File> items;
  for (int i = 0; i < searchPath.getNumPaths(); ++i) {
    // The set starts afresh per search folder, so a bundle reached through two overlapping ones
    // appears twice in items; listedPaths then drops a repeated path.
    std::set<std::pair<dev_t, ino_t>> entered;
    collectRecursively(searchPath[i].getFullPathName().toStdString(), items, entered);
  }
  for (int i = 0; i < items.size(); ++i) {
    const auto& item = items.getReference(i);
    if (item.getFileExtension() != extension) continue;
    const auto entry = listedEntry(item, formatName);
    // Index and total count every item found, not just plug-ins: with 200 items the callback may
    // see 3 of 200 and then 57 of 200.
    report(formatName, entry.name, i, items.size(), entry);
    const auto& path = entry.fileOrIdentifier;
    if (!listedPaths.insert(path).second)
      MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Skipped " + formatName + "; " + path + ", it has been added already");
    else if (knownPlugins.addType(entry))
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Added " + formatName + "; " + path);
    else
      MIXLOOM_LOG(mixloom::LogLevel::DEBUG,
                  "Skipped " + formatName + "; " + path + " (it might have been added already)");
  }
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Plugin listing done");
}

juce::FileSearchPath PluginList::getFileSearchPath(juce::AudioPluginFormat& format,
                                                   juce::Array<juce::File>& directories) const {
  auto searchPath = defaultLocations(format);
  for (const auto* folder : fixedPluginFolders) directories.add(juce::File(folder));
  for (const auto& folder : directories) searchPath.addIfNotAlreadyThere(folder);
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Scanning plugins in: " + searchPath.toString());
  return searchPath;
}

void PluginList::report(const juce::String& formatName, const juce::String& pluginName, int index, int total,
                        const juce::PluginDescription& description) const {
  if (scanProgressCallback) scanProgressCallback(formatName, pluginName, index, total, description);
}

// clear does not empty the list; it makes the scan repeat files that are already listed and
// current. Files are taken one by one, and the list is saved after each but the last, which the
// caller's final save covers.
void PluginList::scanPlugins(juce::AudioPluginFormat& format, bool clear, juce::Array<juce::File> directories) {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Plugin scan starting");
  const auto searchPath = getFileSearchPath(format, directories);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Creating scanner");
  const auto pedal = getDeadMansPedalFile();
  juce::CustomPluginDirectoryScanner scanner(knownPlugins, format, searchPath, true, pedal, false);
  MIXLOOM_LOG(mixloom::LogLevel::INFO,
              "Files to scan: [" + scanner.filesOrIdentifiersToScan.joinIntoString(", ") + "]");

  const auto formatName = format.getName();
  const int total = scanner.filesOrIdentifiersToScan.size();
  int step = 0;
  juce::PluginDescription lastType;
  juce::String nextName;
  // Must run before nextName is read, or a refused plug-in would be announced. It loops because
  // several refused names may follow one another.
  auto skipRefused = [&] {
    for (auto name = scanner.getNextPluginFileThatWillBeScanned(); isBlacklistedPlugin(name);
         name = scanner.getNextPluginFileThatWillBeScanned()) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Skipping blacklisted plugin: " + name);
      scanner.skipNextFile();
    }
  };
  auto reportNext = [&] {
    MIXLOOM_LOG(mixloom::LogLevel::INFO,
                "Scanning plugin: " + nextName + " (" + formatName + ") - " + lastType.name);
    report(formatName, nextName, step, total, lastType);
  };

  skipRefused();
  nextName = scanner.getNextPluginFileThatWillBeScanned();
  reportNext();
  for (;;) {
    juce::String scannedName;
    const bool more = scanner.scanNextFile(!clear, scannedName, [&](const juce::PluginDescription& type) {
      lastType = type;
      reportNext();
    });
    if (!more) break;
    // Saving after each file keeps the results so far if a later plug-in takes the process down.
    savePluginList();
    skipRefused();
    // Cleared so that the next report does not carry the previous plug-in's description.
    lastType = juce::PluginDescription();
    nextName = scanner.getNextPluginFileThatWillBeScanned();
    reportNext();
    ++step;
  }

  // Reached only when the scan ran to its end; entries left by earlier crashes are in the
  // blacklist by now, so the file has done its work.
  pedal.deleteFile();
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Failed files: [" + scanner.failedFiles.joinIntoString(",") + "]");
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Plugin scan done");
}

void PluginList::scanPlugins(juce::Array<juce::File> directories, bool clear) {
  for (const auto& type : knownPlugins.getTypes()) {
    // Entries made by listing have no version. Their id is 0, so the scanned type with its real id
    // would not count as a duplicate and both would stay.
    if (type.version.isEmpty()) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO,
                  "Removing outdated plugin listing to prevent duplicates: " + type.fileOrIdentifier);
      knownPlugins.removeType(type);
    }
  }
  savePluginList();
  for (const auto& type : knownPlugins.getTypes()) {
    if (!type.fileOrIdentifier.startsWith(AudioUnitTestFormat::identifierPrefix) &&
        !namesExistingFile(type.fileOrIdentifier)) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Removing " + type.fileOrIdentifier + " from list as it no longer exists");
      knownPlugins.removeType(type);
    }
  }
  scanPlugins(vst3Format, clear, directories);
  scanPlugins(audioUnitFormat, clear, directories);
  savePluginList();
}

// This fixed list is apart from the catalogue's own blacklist and is matched on the name the
// format gives for a file: one exact identifier, one ending, and one name in any letter case.
bool PluginList::isBlacklistedPlugin(const juce::String& name) const {
  const bool never = name == "AudioUnit:Synths/aumu,BNDL,FLAU" || name.endsWith("FL Studio.component") ||
                     name.equalsIgnoreCase("FL Studio");
  if (never) MIXLOOM_LOG(mixloom::LogLevel::INFO, "Skipping FL Studio plugin: " + name);
  return never;
}

// A plug-in passes unless the part of its name after the last "/" starts with the given word, in
// any letter case; a name without "/" is tested whole.
PluginList::Filter PluginList::getLoopCloudPluginFilter() const {
  return [](const juce::PluginDescription& description) {
    return !description.name.fromLastOccurrenceOf("/", false, false).startsWithIgnoreCase("loopcloud");
  };
}
