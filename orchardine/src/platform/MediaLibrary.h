#pragma once
// The music library as the addon sees it: a library object, its media items
// (with their artist and album), its playlists and the artwork of a media
// file. This build reads the library from a JSON document whose path is in
// the environment variable ORCHARDINE_LIBRARY (see README); each opening reads
// the document afresh.
//
// Every value the platform may leave out is optional here, and an array may
// be missing altogether (a null pointer) or hold missing elements (null
// element pointers). Objects are immutable once the library is open, so any
// thread may read them. The arrays of allMediaItems and allPlaylists, and any
// array cut or filtered from them, keep the library alive; a playlist's items
// array is valid while the playlist array it came from is held.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orchardine::platform {

constexpr const char* kLibraryDocumentVariable = "ORCHARDINE_LIBRARY";
constexpr int64_t kMediaKindSong = 2;

template <class T>
struct ArrayData {
  std::shared_ptr<const void> owner;  // keeps the elements alive, when set
  std::vector<const T*> elements;     // a null element is a missing object
};
template <class T>
using Array = std::shared_ptr<const ArrayData<T>>;  // null: no array at all

// A media item's texts are views of storage kept by the library that read
// them (or by whoever made the item) for as long as the item.
using Text = std::optional<std::string_view>;

struct Artist {
  Text name;
};

struct Album {
  Text title;
};

struct MediaItem {
  std::optional<uint64_t> persistentID;
  Text title;
  Text genre;
  std::optional<Artist> artist;
  std::optional<Album> album;
  Text location;  // absolute file path
  int64_t mediaKind = kMediaKindSong;
  int64_t beatsPerMinute = 0;
  int64_t rating = 0;
  int64_t totalTime = 0;  // milliseconds
  int64_t year = 0;
  bool hasArtworkAvailable = false;
  bool isDRMProtected = false;
  bool isCloud = false;
  std::optional<double> addedDate;  // seconds since 1970
  std::optional<double> modifiedDate;
  std::optional<double> releaseDate;
  Text artworkFile;  // where the image bytes are kept
  // Search keys of title, artist name and album title (TextFolding.h), kept
  // only for texts outside ASCII: an ASCII text's key is the text itself in
  // lower case, which the search compares without a copy.
  Text foldedTitle;
  Text foldedArtist;
  Text foldedAlbum;
};

using MediaItemArray = Array<MediaItem>;

struct Playlist {
  std::optional<uint64_t> persistentID;
  std::optional<std::string> name;
  std::optional<uint64_t> parentID;
  int64_t kind = 0;
  int64_t distinguishedKind = 0;
  MediaItemArray items;
};

using PlaylistArray = Array<Playlist>;

// The largest artwork file read: a cover is well under a megabyte, and a
// path that names something far larger (a disk image, a device) must not
// grow the host until the system stops it.
constexpr uint64_t kMaxArtworkBytes = uint64_t(64) << 20;

// The image of a media file, kept in a file of its own. Finding it is a
// lookup in the open library; its bytes are read only when asked for, by
// file work that may wait on a slow disk, so callers read them without the
// library lock.
class Artwork {
 public:
  explicit Artwork(std::string file) : file_(std::move(file)) {}

  // The file's bytes, read once into memory of exactly its size. Null when
  // they cannot be had, with the reason in why: no such file, not a regular
  // file (a folder, a FIFO, a device: refused before any read, so nothing
  // waits on them), larger than kMaxArtworkBytes, or a read error.
  std::optional<std::vector<uint8_t>> imageData(std::string& why) const;

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

// What an opening that failed reports.
struct LibraryError {
  std::string localizedDescription;
  int64_t code = 0;
  std::optional<std::string> domain;
  // Trying again cannot help (a damaged document, a path that is no file):
  // only a changed document or setting can.
  bool permanent = false;
};

// A file address: an absolute, lexically normal path.
struct FileURL {
  std::string path;
};

// Null for a path that cannot name a file (empty, or holding a NUL byte);
// relative paths are taken from the working directory.
std::optional<FileURL> fileURLWithPath(const std::string& path);

// The persistent ids that the document gave to more than one track or
// playlist: one entry for each object left out, the first of an id being
// the one the library holds.
struct DuplicateIds {
  std::vector<uint64_t> trackIds;
  std::vector<uint64_t> playlistIds;
};

class Library {
 public:
  // Opens the library document named by the environment. On failure answers
  // null and fills error. The document's "testHooks" object may hold
  // "openDelayMs" (sleep before answering) and "failOpen" (true or a message:
  // the opening fails).
  static std::shared_ptr<const Library> libraryWithAPIVersion(const std::string& apiVersion,
                                                              std::optional<LibraryError>& error);

  MediaItemArray allMediaItems() const;
  PlaylistArray allPlaylists() const;
  const DuplicateIds& duplicateIds() const;
  // The artwork of the item whose location is url, or null when no item has
  // that location or the item has no artwork.
  std::shared_ptr<const Artwork> artworkForMediaFile(const FileURL& url) const;

  struct Contents;
  explicit Library(std::shared_ptr<const Contents> contents);

 private:
  std::shared_ptr<const Contents> contents_;
};

// The library's search predicates: "mediaKind == kind", and "mediaKind == 2
// AND (title, artist.name or album.title CONTAINS[cd] query)". Element order
// is kept; missing elements never match; a null array gives a null array.
MediaItemArray filterByMediaKind(const MediaItemArray& items, int64_t kind);
MediaItemArray filterSongsMatching(const MediaItemArray& items, const std::string& query);

}  // namespace orchardine::platform
