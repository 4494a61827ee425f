/*
 * Converts the platform's media items and playlists into plain records that no longer depend on
 * library objects. The list functions walk an array and convert each element through the holder's
 * cache, keyed by the id as text, so a repeated query copies finished records. Missing values
 * become empty strings or zeros, except a playlist's parent, which stays unset. Callers must hold
 * libraryMutex, since the caches have no lock.
 */
#include "MediaRecords.h"

#include "LibraryManager.h"
#include "NSArrayUtils.h"
#include "StderrLogger.h"

namespace orchardine {

namespace {

// A missing id gives the empty text that convertCached treats as "do not cache"; an id of 0 gives
// "0" and is cached like any other.
std::string idText(const std::optional<uint64_t>& id) { return id ? std::to_string(*id) : std::string(); }

template <class Text>
std::string textOr(const std::optional<Text>& text) {
  return text ? std::string(*text) : std::string();
}

// The platform's numbers keep their low 32 bits, read as signed.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// 1.5 seconds becomes 1500.0. A missing date gives 0, the same value as the start of 1970.
double millisSince1970(const std::optional<double>& seconds) { return seconds ? *seconds * 1000.0 : 0.0; }

// Objects without a persistent id are converted every time: sharing one
// cache entry under the empty key would hand every such object the record of
// whichever came first.
template <class Record, class Fill>
Record convertCached(std::unordered_map<std::string, Record>& cache, const std::string& key, Fill fill) {
  if (key.empty()) return fill();
  // A hit returns a copy without running fill, so changes in the source object show up only after
  // reset has emptied the cache.
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  Record record = fill();
  cache.emplace(key, record);
  return record;
}

// Keeps the order of the array but leaves out null elements, so the result can be shorter than the
// input and positions in the two need not match. A null array gives a warning and an empty list;
// an empty array gives an empty list silently.
template <class Record, class Object, class Convert>
std::vector<Record> convertArray(LibraryManager& holder, const platform::Array<Object>& array,
                                 const char* function, const char* nullElement, Convert convert) {
  std::vector<Record> records;
  if (!array) {
    StderrLogger::warn(std::string(function) + ": Received nil items array");
    return records;
  }
  const size_t count = array->elements.size();
  if (count == 0) return records;
  // The library's arrays never change once handed out, so the array itself is
  // the snapshot the loop needs.
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Object* object = NSArrayUtils::safeObjectAtIndex(array, i);
    if (object == nullptr) {
      // The number is the position in the library's array, not in the result.
      StderrLogger::warn(std::string(function) + ": " + nullElement + std::to_string(i));
      continue;
    }
    records.push_back(convert(holder, *object));
  }
  return records;
}

}  // namespace

MediaItemData convertMediaItem(LibraryManager& holder, const platform::MediaItem& item) {
  const std::string key = idText(item.persistentID);
  // Capturing by reference works because convertCached runs the function, if at all, before it
  // returns. Two items with the same id both get the record of the one converted first.
  return convertCached(holder.mediaItemCache, key, [&] {
    MediaItemData record;
    record.title = textOr(item.title);
    record.genre = textOr(item.genre);
    // Two levels can be missing here, the artist and the artist's name; both give an empty string.
    record.artist = item.artist ? textOr(item.artist->name) : std::string();
    record.filePath = textOr(item.location);
    record.persistentID = key;
    record.bpm = low32(item.beatsPerMinute);
    record.rating = low32(item.rating);
    record.totalTime = low32(item.totalTime);
    record.year = low32(item.year);
    record.hasArtwork = item.hasArtworkAvailable;
    record.isDRMProtected = item.isDRMProtected;
    record.isCloud = item.isCloud;
    record.dateAdded = millisSince1970(item.addedDate);
    record.dateModified = millisSince1970(item.modifiedDate);
    record.releaseDate = millisSince1970(item.releaseDate);
    return record;
  });
}

PlaylistData convertPlaylist(LibraryManager& holder, const platform::Playlist& playlist) {
  const std::string key = idText(playlist.persistentID);
  return convertCached(holder.playlistCache, key, [&] {
    PlaylistData record;
    record.name = textOr(playlist.name);
    record.persistentID = key;
    // Left unset for a top-level playlist, so that it can be told from one whose parent has an id.
    if (playlist.parentID) record.parentID = std::to_string(*playlist.parentID);
    // Counted at the first conversion and cached with the record.
    record.itemCount = static_cast<int32_t>(NSArrayUtils::safeCount(playlist.items));
    record.kind = low32(playlist.kind);
    record.distinguishedKind = low32(playlist.distinguishedKind);
    return record;
  });
}

std::vector<MediaItemData> convertToMediaItemsData(LibraryManager& holder, const platform::MediaItemArray& items) {
  return convertArray<MediaItemData>(holder, items, "convertToMediaItemsData", "Null item at index ",
                                     convertMediaItem);
}

std::vector<PlaylistData> convertToPlaylistsData(LibraryManager& holder, const platform::PlaylistArray& playlists) {
  return convertArray<PlaylistData>(holder, playlists, "convertToPlaylistsData", "Null playlist at index ",
                                    convertPlaylist);
}

}  // namespace orchardine
