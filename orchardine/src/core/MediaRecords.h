#pragma once
// Plain copies of tracks and playlists: the workers convert library objects
// into these on the worker thread and build JavaScript values from them
// later. Callers hold libraryMutex: it is what guards the holder's caches.
#include "MediaLibrary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orchardine {

class LibraryManager;

struct MediaItemData {
  std::string title;
  std::string genre;
  std::string artist;
  std::string filePath;
  std::string persistentID;  // decimal digits, empty when the item has none
  int32_t bpm = 0;
  int32_t rating = 0;
  int32_t totalTime = 0;  // milliseconds
  int32_t year = 0;
  bool hasArtwork = false;
  bool isDRMProtected = false;
  bool isCloud = false;
  double dateAdded = 0;  // milliseconds since 1970, 0 when missing
  double dateModified = 0;
  double releaseDate = 0;

  auto fields() const {
    return std::tie(title, genre, artist, filePath, persistentID, bpm, rating, totalTime, year, hasArtwork,
                    isDRMProtected, isCloud, dateAdded, dateModified, releaseDate);
  }
  bool operator==(const MediaItemData& other) const { return fields() == other.fields(); }
};

struct PlaylistData {
  std::string name;
  std::string persistentID;
  std::optional<std::string> parentID;
  int32_t itemCount = 0;
  int32_t kind = 0;
  int32_t distinguishedKind = 0;

  bool operator==(const PlaylistData& other) const {
    return std::tie(name, persistentID, parentID, itemCount, kind, distinguishedKind) ==
           std::tie(other.name, other.persistentID, other.parentID, other.itemCount, other.kind,
                    other.distinguishedKind);
  }
};

MediaItemData convertMediaItem(LibraryManager& holder, const platform::MediaItem& item);
PlaylistData convertPlaylist(LibraryManager& holder, const platform::Playlist& playlist);
std::vector<MediaItemData> convertToMediaItemsData(LibraryManager& holder, const platform::MediaItemArray& items);
std::vector<PlaylistData> convertToPlaylistsData(LibraryManager& holder, const platform::PlaylistArray& playlists);

}  // namespace orchardine
