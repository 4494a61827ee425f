#pragma once
// The catalogue of plug-in types behind the list file: the types found by
// scanning, the blacklist, and the files that were scanned but yielded no
// types. A file of the last kind is still listed to the host and is never
// scanned again, so one plug-in without types cannot slow every scan down.
//
// Threads: one thread at a time in this system; the locks keep a scan's slow
// type search from blocking other readers of the list.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace juce {

struct UnreportedTypePluginDescription {
  String format;
  String file;
  Time fileTime;
  Time infoUpdateTime;
};

class UnreportedTypePluginList : public Array<UnreportedTypePluginDescription> {
 public:
  // Drops every entry of the description's file, whatever its format.
  void removeType(const PluginDescription& description);
};

class CustomKnownPluginList : public ChangeBroadcaster {
 public:
  using SortMethod = KnownPluginList::SortMethod;
  using DescriptionCallback = std::function<void(const PluginDescription&)>;

  static constexpr const char* rootTag = "KNOWNPLUGINS";
  static constexpr const char* unreportedTag = "PLUGIN_WITHOUT_TYPES";
  static constexpr const char* blacklistedTag = "BLACKLISTED";

  void clear();
  Array<PluginDescription> getTypes() const;
  std::unique_ptr<PluginDescription> getTypeForFile(const String& fileOrIdentifier) const;
  bool addType(const PluginDescription& description);
  void removeType(const PluginDescription& description);
  bool isListingUpToDate(const String& fileOrIdentifier, AudioPluginFormat& format) const;

  bool scanAndAddFile(const String& fileOrIdentifier, bool dontRescanIfAlreadyInList,
                      OwnedArray<PluginDescription>& typesFound, AudioPluginFormat& format,
                      const DescriptionCallback& callback);
  void scanAndAddDragAndDroppedFiles(AudioPluginFormatManager& formatManager, const StringArray& filenames,
                                     OwnedArray<PluginDescription>& typesFound);

  void addToBlacklist(const String& fileOrIdentifier);
  const StringArray& getBlacklistedFiles() const { return blacklist; }
  void clearBlacklistedFiles();

  void removeDuplicateUnreportedTypes(const PluginDescription& description);
  void sort(SortMethod method, bool forwards);

  std::unique_ptr<XmlElement> createXml() const;
  void recreateFromXml(const XmlElement& xml);

  UnreportedTypePluginList unreportedTypes;

 private:
  Array<PluginDescription> types;
  StringArray blacklist;
  CriticalSection scanLock, typesLock;
};

}  // namespace juce
