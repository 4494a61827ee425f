/*
 * Walks a format's search results from the last to the first and has the list scan them, with the
 * pedal file naming the one in progress. The constructor gathers the files and blacklists what an
 * earlier crash left behind; after that the caller repeats scanNextFile or skipNextFile until one
 * returns false. Both move the shared cursor nextIndex, from which the progress value is worked
 * out. The list and the format are held by reference and must outlive the scanner.
 */
#include "CustomPluginDirectoryScanner.h"

namespace juce {

CustomPluginDirectoryScanner::CustomPluginDirectoryScanner(CustomKnownPluginList& listToAddTo,
                                                           AudioPluginFormat& formatToLookFor,
                                                           FileSearchPath directoriesToSearch,
                                                           bool searchRecursively, const File& pedalFile,
                                                           bool allowPluginsWhichRequireAsynchronousInstantiation)
    : list(listToAddTo),
      format(formatToLookFor),
      deadMansPedalFile(pedalFile),
      allowAsync(allowPluginsWhichRequireAsynchronousInstantiation) {
  // Folders inside other listed folders are dropped, so that a recursive search does not find a
  // file twice.
  directoriesToSearch.removeRedundantPaths();
  setFilesOrIdentifiersToScan(
      format.searchPathsForPlugins(directoriesToSearch, searchRecursively, allowAsync));
}

StringArray CustomPluginDirectoryScanner::readDeadMansPedalFile(const File& file) {
  StringArray lines;
  if (file.getFullPathName().isNotEmpty() && file.existsAsFile()) {
    lines.addLines(file.loadFileAsString());
    lines.removeEmptyStrings(true);
  }
  return lines;
}

void CustomPluginDirectoryScanner::setFilesOrIdentifiersToScan(const StringArray& filesOrIdentifiers) {
  filesOrIdentifiersToScan = filesOrIdentifiers;

  // Entries are taken from the end, so the plug-ins a crash left in the pedal
  // file come first, and are then refused as blacklisted.
  for (const auto& crashed : readDeadMansPedalFile(deadMansPedalFile)) {
    for (int i = filesOrIdentifiersToScan.size(); --i >= 0;) {
      if (filesOrIdentifiersToScan[i] == crashed) {
        // With A, B, C and B crashed, the order becomes A, C, B, and B is taken first. Going down
        // by index never meets the entry just added at the end.
        filesOrIdentifiersToScan.remove(i);
        filesOrIdentifiersToScan.add(crashed);
      }
    }
  }

  applyBlacklistingsFromDeadMansPedal(list, deadMansPedalFile);
  nextIndex = filesOrIdentifiersToScan.size();
}

void CustomPluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal(CustomKnownPluginList& listToApplyTo,
                                                                       const File& file) {
  for (const auto& crashed : readDeadMansPedalFile(file)) listToApplyTo.addToBlacklist(crashed);
}

bool CustomPluginDirectoryScanner::scanNextFile(bool dontRescanIfAlreadyInList, String& nameOfPluginBeingScanned,
                                                const CustomKnownPluginList::DescriptionCallback& callback) {
  const int index = --nextIndex;

  if (index >= 0) {
    const auto file = filesOrIdentifiersToScan[index];
    if (file.isNotEmpty() && !(dontRescanIfAlreadyInList && list.isListingUpToDate(file, format))) {
      nameOfPluginBeingScanned = format.getNameOfPluginFromIdentifier(file);

      auto pedal = readDeadMansPedalFile(deadMansPedalFile);
      // Older entries stay in the file; removing this one first keeps it from being listed twice.
      pedal.removeString(file);
      pedal.add(file);
      // Must be written before the scan, since a crash gives no later chance to do it.
      setDeadMansPedalFile(pedal);

      // An exception leaves the entry in the pedal file, so the next scanner
      // blacklists it like a crash.
      OwnedArray<PluginDescription> typesFound;
      list.scanAndAddFile(file, dontRescanIfAlreadyInList, typesFound, format, callback);

      pedal.removeString(file);
      setDeadMansPedalFile(pedal);

      // A file counts as failed only if it gave no types, is not blacklisted and was not recorded
      // as typeless.
      if (typesFound.isEmpty() && !list.getBlacklistedFiles().contains(file)) {
        bool recordedWithoutTypes = false;
        for (auto& entry : list.unreportedTypes)
          if (entry.file == file && entry.format == format.getName()) recordedWithoutTypes = true;
        if (!recordedWithoutTypes) failedFiles.add(file);
      }
    }
  }

  updateProgress();
  // Tells whether entries are left: with three files the calls return true, true, false.
  return index > 0;
}

bool CustomPluginDirectoryScanner::skipNextFile() {
  updateProgress();
  return --nextIndex > 0;
}

// Looks ahead without moving the cursor; past the end the format is asked about an empty
// identifier.
String CustomPluginDirectoryScanner::getNextPluginFileThatWillBeScanned() const {
  const int index = nextIndex - 1;
  return format.getNameOfPluginFromIdentifier(
      index >= 0 && index < filesOrIdentifiersToScan.size() ? filesOrIdentifiersToScan[index] : String());
}

void CustomPluginDirectoryScanner::updateProgress() {
  // A format that found nothing is done; dividing by its zero entries would
  // report an infinite progress.
  if (filesOrIdentifiersToScan.isEmpty()) {
    progress = 1.0f;
    return;
  }
  // Three of four files left gives 1 - 3/4 = 0.25.
  progress = 1.0f - (float)nextIndex.load() / (float)filesOrIdentifiersToScan.size();
}

void CustomPluginDirectoryScanner::setDeadMansPedalFile(const StringArray& newContents) {
  writeDeadMansPedalFile(deadMansPedalFile, newContents);
}

void CustomPluginDirectoryScanner::writeDeadMansPedalFile(const File& file, const StringArray& lines) {
  // The text is written as UTF-16 with a byte order mark, by which loadFileAsString recognises it
  // again.
  if (file.getFullPathName().isNotEmpty()) file.replaceWithText(lines.joinIntoString("\n"), true, true, "\r\n");
}

}  // namespace juce
