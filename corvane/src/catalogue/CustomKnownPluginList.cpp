/*
 * Keeps plug-in types, typeless files and a blacklist in memory, fills them by scanning, and
 * converts them to and from XML. scanAndAddFile decides whether a file needs a search at all, then
 * passes the descriptions found to addType, or records the file as typeless when nothing turned
 * up. Adding a new type or removing one also drops the file's typeless entry. typesLock guards the
 * type array for short spans, while scanLock is held for a scan except during the search itself.
 * Listeners learn of changes through change messages.
 */
#include "CustomKnownPluginList.h"

#include "LogStatement.h"

namespace juce {

namespace {

// Times in the list file are 64-bit milliseconds in bare lower-case hex; a
// negative time keeps its two's-complement pattern so it reads back unchanged.
String timeToHex(Time time) { return String::toHexString(time.toMilliseconds()); }

// A missing attribute reads as 0, the start of 1970.
Time timeFromHex(const XmlElement& element, const char* attribute) {
  return Time(element.getStringAttribute(attribute).getHexValue64());
}

int compareForSort(KnownPluginList::SortMethod method, const PluginDescription& first,
                   const PluginDescription& second) {
  auto lastPathPart = [](const String& path) {
    // Gives the folder part, not the last one: "C:\fx\A.dll" becomes "C:/fx", so files of one
    // folder compare equal.
    return path.replaceCharacter('\\', '/').upToLastOccurrenceOf("/", false, false);
  };
  switch (method) {
    case KnownPluginList::sortByCategory:
      return first.category.compareNatural(second.category, false);
    case KnownPluginList::sortByManufacturer:
      return first.manufacturerName.compareNatural(second.manufacturerName, false);
    case KnownPluginList::sortByFormat:
      return first.pluginFormatName.compare(second.pluginFormatName);
    case KnownPluginList::sortByFileSystemLocation:
      return lastPathPart(first.fileOrIdentifier).compare(lastPathPart(second.fileOrIdentifier));
    case KnownPluginList::sortByInfoUpdateTime:
      if (first.lastInfoUpdateTime < second.lastInfoUpdateTime) return -1;
      if (second.lastInfoUpdateTime < first.lastInfoUpdateTime) return 1;
      return 0;
    default:
      // Methods without a case of their own tie here, and sort then falls back to the name.
      return 0;
  }
}

}  // namespace

void UnreportedTypePluginList::removeType(const PluginDescription& description) {
  // Going backwards keeps the indexes still to visit valid while entries are removed.
  for (int i = size(); --i >= 0;) {
    if (getReference(i).file == description.fileOrIdentifier) {
      MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Removing " + getReference(i).file + " from unreported types");
      remove(i);
    }
  }
}

// The blacklist stays; clearBlacklistedFiles empties it separately.
void CustomKnownPluginList::clear() {
  const ScopedLock lock(typesLock);
  if (!types.isEmpty()) {
    types.clear();
    sendChangeMessage();
  }
  unreportedTypes.clear();
}

Array<PluginDescription> CustomKnownPluginList::getTypes() const {
  const ScopedLock lock(typesLock);
  // Callers get a copy, so they can remove types from the list while looping over the result.
  return types;
}

// A file can hold several types; the first in list order is returned, as a copy the caller owns,
// or null when there is none.
std::unique_ptr<PluginDescription> CustomKnownPluginList::getTypeForFile(const String& fileOrIdentifier) const {
  const ScopedLock lock(typesLock);
  for (auto& type : types)
    if (type.fileOrIdentifier == fileOrIdentifier) return std::make_unique<PluginDescription>(type);
  return {};
}

bool CustomKnownPluginList::addType(const PluginDescription& description) {
  {
    const ScopedLock lock(typesLock);
    for (auto& type : types) {
      if (type.isDuplicateOf(description)) {
        // A duplicate has the same file and unique id. Its entry is refreshed where it stands, and
        // false says only that the list did not grow; no change message goes out.
        type = description;
        return false;
      }
    }
    // New types go to the front, so a list read back from XML comes out in reverse until it is
    // sorted.
    types.insert(0, description);
    removeDuplicateUnreportedTypes(description);
  }
  sendChangeMessage();
  return true;
}

void CustomKnownPluginList::removeType(const PluginDescription& description) {
  {
    const ScopedLock lock(typesLock);
    for (int i = types.size(); --i >= 0;)
      if (types.getReference(i).isDuplicateOf(description)) types.remove(i);
    removeDuplicateUnreportedTypes(description);
  }
  // The change message is sent even when nothing matched.
  sendChangeMessage();
}

// One stale type makes the whole file stale. A typeless file is not in types and so gives false
// here; scanAndAddFile is what skips it.
bool CustomKnownPluginList::isListingUpToDate(const String& fileOrIdentifier, AudioPluginFormat& format) const {
  if (getTypeForFile(fileOrIdentifier) == nullptr) return false;
  const ScopedLock lock(typesLock);
  for (auto& type : types)
    if (type.fileOrIdentifier == fileOrIdentifier && format.pluginNeedsRescanning(type)) return false;
  return true;
}

// Returns true when the search gave types or the file was newly recorded as typeless, and false
// when the file was skipped. Types already listed and still current are copied to typesFound even
// though the result is false.
bool CustomKnownPluginList::scanAndAddFile(const String& fileOrIdentifier, bool dontRescanIfAlreadyInList,
                                           OwnedArray<PluginDescription>& typesFound, AudioPluginFormat& format,
                                           const DescriptionCallback& callback) {
  const ScopedLock scanGuard(scanLock);
  const auto formatName = format.getName();

  if (dontRescanIfAlreadyInList) {
    if (getTypeForFile(fileOrIdentifier) != nullptr) {
      bool needsRescanning = false;
      {
        const ScopedLock lock(typesLock);
        for (auto& type : types) {
          if (type.fileOrIdentifier == fileOrIdentifier && type.pluginFormatName == formatName) {
            if (format.pluginNeedsRescanning(type))
              needsRescanning = true;
            else
              typesFound.add(new PluginDescription(type));
          }
        }
      }
      if (!needsRescanning) return false;
    }
    for (auto& entry : unreportedTypes) {
      if (entry.file == fileOrIdentifier && entry.format == formatName) {
        MIXLOOM_LOG(mixloom::LogLevel::INFO, "Skipping plugin with no types: " + fileOrIdentifier);
        return false;
      }
    }
  }

  // Tested before the search because finding the types may load the plug-in's own code.
  if (blacklist.contains(fileOrIdentifier, false)) return false;

  OwnedArray<PluginDescription> found;
  {
    // The search may take seconds; other callers may use the list meanwhile.
    const ScopedUnlock searchUnlock(scanLock);
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Scan started for: " + fileOrIdentifier);
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "\tFinding types using default plugin format handler");
    format.findAllTypesForFile(found, fileOrIdentifier);
    // This framework's VST3 search takes no per-description callback, so the
    // callback sees the VST3 descriptions in the order found, straight after.
    if (callback && formatName == "VST3")
      for (auto* description : found)
        if (description != nullptr) callback(*description);
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Scan done for: " + fileOrIdentifier);
  }

  for (auto* description : found) {
    if (description == nullptr) continue;
    addType(*description);
    // The list and the caller get separate copies; typesFound owns its own.
    typesFound.add(new PluginDescription(*description));
  }

  if (!typesFound.isEmpty()) return !found.isEmpty();

  MIXLOOM_LOG(mixloom::LogLevel::ERROR, "No types found for: " + fileOrIdentifier);
  MIXLOOM_LOG(mixloom::LogLevel::WARN,
              "Adding plugin to list with unreported types, this means it will be visible, but wont be scanned again");
  // Stays at 0 for an identifier that is not an existing file.
  Time fileTime;
  if (fileOrIdentifier.isNotEmpty() && File::isAbsolutePath(fileOrIdentifier)) {
    const File file(fileOrIdentifier);
    if (file.exists()) fileTime = file.getLastModificationTime();
  }
  unreportedTypes.add({formatName, fileOrIdentifier, fileTime, Time::getCurrentTime()});
  return true;
}

// The first format that returns true ends the search for a name. A folder for which no format did
// so is opened and its direct children go through the same steps, so nested folders are reached by
// recursion; typesFound collects across all of them.
void CustomKnownPluginList::scanAndAddDragAndDroppedFiles(AudioPluginFormatManager& formatManager,
                                                          const StringArray& filenames,
                                                          OwnedArray<PluginDescription>& typesFound) {
  for (const auto& filenameOrID : filenames) {
    bool found = false;
    for (auto* format : formatManager.getFormats()) {
      if (format->fileMightContainThisPluginType(filenameOrID) &&
          scanAndAddFile(filenameOrID, true, typesFound, *format, nullptr)) {
        found = true;
        break;
      }
    }
    if (!found && File::isAbsolutePath(filenameOrID) && File(filenameOrID).isDirectory()) {
      StringArray children;
      for (const auto& entry : RangedDirectoryIterator(File(filenameOrID), false, "*",
                                                       File::findFilesAndDirectories))
        children.add(entry.getFile().getFullPathName());
      scanAndAddDragAndDroppedFiles(formatManager, children, typesFound);
    }
  }
}

void CustomKnownPluginList::addToBlacklist(const String& fileOrIdentifier) {
  if (!blacklist.contains(fileOrIdentifier, false)) {
    blacklist.add(fileOrIdentifier);
    sendChangeMessage();
  }
}

void CustomKnownPluginList::clearBlacklistedFiles() {
  if (!blacklist.isEmpty()) {
    blacklist.clear();
    sendChangeMessage();
  }
}

void CustomKnownPluginList::removeDuplicateUnreportedTypes(const PluginDescription& description) {
  unreportedTypes.removeType(description);
}

void CustomKnownPluginList::sort(SortMethod method, bool forwards) {
  if (method == KnownPluginList::defaultOrder) return;
  bool changed = false;
  {
    const ScopedLock lock(typesLock);
    const Array<PluginDescription> oldOrder(types);
    const int direction = forwards ? 1 : -1;
    std::stable_sort(types.begin(), types.end(), [method, direction](const auto& a, const auto& b) {
      int diff = compareForSort(method, a, b);
      if (diff == 0) diff = a.name.compareNatural(b.name, false);
      // Multiplying by direction flips the order, ties by name included: for "A2" and "A10" diff
      // is negative, so A2 comes first forwards and last backwards.
      return diff * direction < 0;
    });
    // Comparing with the old order keeps a sort that moved nothing, as on repeated saves, from
    // waking the listeners.
    for (int i = 0; i < types.size(); ++i)
      if (!types.getReference(i).isDuplicateOf(oldOrder.getReference(i))) changed = true;
  }
  if (changed) sendChangeMessage();
}

std::unique_ptr<XmlElement> CustomKnownPluginList::createXml() const {
  auto root = std::make_unique<XmlElement>(rootTag);
  {
    const ScopedLock lock(typesLock);
    for (auto& entry : unreportedTypes) {
      auto* element = root->createNewChildElement(unreportedTag);
      element->setAttribute("format", entry.format);
      element->setAttribute("file", entry.file);
      element->setAttribute("fileTime", timeToHex(entry.fileTime));
      element->setAttribute("infoUpdateTime", timeToHex(entry.infoUpdateTime));
    }
    // addChildElement takes ownership, hence the release.
    for (auto& type : types) root->addChildElement(type.createXml().release());
  }
  for (auto& entry : blacklist) root->createNewChildElement(blacklistedTag)->setAttribute("id", entry);
  return root;
}

void CustomKnownPluginList::recreateFromXml(const XmlElement& xml) {
  // Clearing comes before the tag test, so a document with another root leaves the list empty.
  clear();
  clearBlacklistedFiles();
  if (!xml.hasTagName(rootTag)) return;
  for (auto* child : xml.getChildIterator()) {
    if (child->hasTagName(blacklistedTag)) {
      blacklist.add(child->getStringAttribute("id"));
    } else if (child->hasTagName(unreportedTag)) {
      unreportedTypes.add({child->getStringAttribute("format"), child->getStringAttribute("file"),
                           timeFromHex(*child, "fileTime"), timeFromHex(*child, "infoUpdateTime")});
    } else {
      PluginDescription description;
      // loadFromXml refuses elements that are not plug-in descriptions, so unknown tags are passed
      // over.
      if (description.loadFromXml(*child)) addType(description);
    }
  }
}

}  // namespace juce
