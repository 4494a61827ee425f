#include "MediaLibrary.h"

#include "TextFolding.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <thread>
#include <unordered_map>

namespace orchardine::platform {

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

struct Library::Contents {
  std::vector<MediaItem> items;
  std::vector<Playlist> playlists;
  MediaItemArray allItems;
  PlaylistArray allPlaylists;
};

namespace {

constexpr const char* kErrorDomain = "OrchardineLibraryDocument";

enum DocumentError : int64_t {
  kNoDocumentSetting = 1,
  kUnreadableDocument = 2,
  kMalformedDocument = 3,
  kRefusedByTestHook = 4,
};

LibraryError documentError(DocumentError code, std::string description) {
  return LibraryError{std::move(description), code, std::string(kErrorDomain)};
}

std::optional<std::string> textOf(element value) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// Persistent ids are 64-bit: JSON numbers lose digits above 2^53 in most
// writers, so decimal text is accepted as well.
std::optional<uint64_t> idOf(element value) {
  uint64_t id = 0;
  if (value.get(id) == simdjson::SUCCESS) return id;
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS || text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

int64_t integerOf(element value) {
  switch (value.type()) {
    case element_type::INT64: return int64_t(value);
    case element_type::UINT64: return static_cast<int64_t>(uint64_t(value));
    case element_type::DOUBLE: return static_cast<int64_t>(double(value));
    case element_type::BOOL: return bool(value) ? 1 : 0;
    default: return 0;
  }
}

std::optional<double> numberOf(element value) {
  switch (value.type()) {
    case element_type::INT64: return static_cast<double>(int64_t(value));
    case element_type::UINT64: return static_cast<double>(uint64_t(value));
    case element_type::DOUBLE: return double(value);
    default: return std::nullopt;
  }
}

bool flagOf(element value) {
  bool flag = false;
  if (value.get(flag) == simdjson::SUCCESS) return flag;
  return integerOf(value) != 0;
}

// Locations are nearly always absolute and already normal; std::filesystem is
// slow enough to matter when a library holds a hundred thousand of them.
bool isNormalAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view rest = path.substr(i + 1);
    if (rest.empty() && i > 0) return false;  // trailing separator
    if (rest.substr(0, 1) == "/") return false;
    if (rest == "." || rest == ".." || rest.substr(0, 2) == "./" || rest.substr(0, 3) == "../") return false;
  }
  return true;
}

std::string absolutePath(const fs::path& base, std::string_view path) {
  if (isNormalAbsolute(path)) return std::string(path);
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  return p.lexically_normal().string();
}

// The artist and album objects: {"name": ...} and {"title": ...}, null or
// absent for none.
template <class Part>
std::optional<Part> partOf(element value, std::string_view key) {
  object fields;
  if (value.get(fields) != simdjson::SUCCESS) return std::nullopt;
  Part part;
  element text;
  if (fields[key].get(text) == simdjson::SUCCESS) {
    if constexpr (std::is_same_v<Part, Artist>) part.name = textOf(text);
    else part.title = textOf(text);
  }
  return part;
}

MediaItem readItem(object fields, const fs::path& base) {
  MediaItem item;
  for (auto field : fields) {
    const std::string_view key = field.key;
    const element value = field.value;
    if (key == "persistentID") item.persistentID = idOf(value);
    else if (key == "title") item.title = textOf(value);
    else if (key == "genre") item.genre = textOf(value);
    else if (key == "artist") item.artist = partOf<Artist>(value, "name");
    else if (key == "album") item.album = partOf<Album>(value, "title");
    else if (key == "location") {
      if (auto path = textOf(value); path && !path->empty()) item.location = absolutePath(base, *path);
    } else if (key == "mediaKind") item.mediaKind = integerOf(value);
    else if (key == "beatsPerMinute") item.beatsPerMinute = integerOf(value);
    else if (key == "rating") item.rating = integerOf(value);
    else if (key == "totalTime") item.totalTime = integerOf(value);
    else if (key == "year") item.year = integerOf(value);
    else if (key == "hasArtworkAvailable") item.hasArtworkAvailable = flagOf(value);
    else if (key == "isDRMProtected") item.isDRMProtected = flagOf(value);
    else if (key == "isCloud") item.isCloud = flagOf(value);
    else if (key == "addedDate") item.addedDate = numberOf(value);
    else if (key == "modifiedDate") item.modifiedDate = numberOf(value);
    else if (key == "releaseDate") item.releaseDate = numberOf(value);
    else if (key == "artwork") {
      if (auto path = textOf(value); path && !path->empty()) item.artworkFile = absolutePath(base, *path);
    }
  }
  if (item.title) item.foldedTitle = foldForSearch(*item.title);
  if (item.artist && item.artist->name) item.foldedArtist = foldForSearch(*item.artist->name);
  if (item.album && item.album->title) item.foldedAlbum = foldForSearch(*item.album->title);
  return item;
}

// Tracks are independent of each other, and a large library opens several
// times faster when they are read on a few threads.
void readItems(const std::vector<object>& objects, const fs::path& base, std::vector<MediaItem>& items) {
  constexpr size_t kPerThread = 8192;
  const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                           (objects.size() + kPerThread - 1) / kPerThread});
  auto readRange = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) items[i] = readItem(objects[i], base);
  };
  if (threads <= 1) {
    readRange(0, objects.size());
    return;
  }
  std::vector<std::thread> helpers;
  const size_t share = (objects.size() + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(readRange, std::min(objects.size(), t * share), std::min(objects.size(), (t + 1) * share));
  }
  readRange(0, std::min(objects.size(), share));
  for (std::thread& helper : helpers) helper.join();
}

Playlist readPlaylist(object fields) {
  Playlist playlist;
  for (auto field : fields) {
    const std::string_view key = field.key;
    const element value = field.value;
    if (key == "persistentID") playlist.persistentID = idOf(value);
    else if (key == "name") playlist.name = textOf(value);
    else if (key == "parentID") playlist.parentID = idOf(value);
    else if (key == "kind") playlist.kind = integerOf(value);
    else if (key == "distinguishedKind") playlist.distinguishedKind = integerOf(value);
  }
  return playlist;
}

// The document's bytes followed by the zeroed padding the parser reads past
// the end. Read, not mapped: a document rewritten while it is being opened
// must not bring the process down. The buffer is not cleared first, which
// for a large document costs as much as the read.
class DocumentText {
 public:
  bool read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
      length = static_cast<size_t>(info.st_size);
      bytes.reset(new char[length + simdjson::SIMDJSON_PADDING]);
      size_t done = 0;
      while (done < length) {
        const ssize_t n = ::read(fd, bytes.get() + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;  // shortened while we read: parse what is there
        done += static_cast<size_t>(n);
      }
      length = done;
      if (ok) std::memset(bytes.get() + length, 0, simdjson::SIMDJSON_PADDING);
    }
    ::close(fd);
    return ok;
  }

  const char* data() const { return bytes.get(); }
  size_t size() const { return length; }

 private:
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
};

// Hooks let the tests stand in for a library that is slow or refuses to open.
struct OpenHooks {
  std::chrono::milliseconds delay{0};
  std::optional<LibraryError> refusal;
};

OpenHooks readTestHooks(element document) {
  OpenHooks result;
  object hooks;
  if (document["testHooks"].get(hooks) != simdjson::SUCCESS) return result;
  element value;
  if (hooks["openDelayMs"].get(value) == simdjson::SUCCESS) {
    result.delay = std::chrono::milliseconds(std::max<int64_t>(0, integerOf(value)));
  }
  if (hooks["failOpen"].get(value) == simdjson::SUCCESS) {
    if (auto message = textOf(value)) result.refusal = documentError(kRefusedByTestHook, *message);
    else if (flagOf(value)) result.refusal = documentError(kRefusedByTestHook, "The library refused to open");
  }
  return result;
}

// The elements of an array field. An absent field is an empty array; only a
// field that is present but not an array (null) stands for a missing array.
std::optional<std::vector<element>> arrayElements(element container, std::string_view key) {
  element value;
  if (container[key].get(value) != simdjson::SUCCESS) return std::vector<element>();
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return std::nullopt;
  std::vector<element> elements;
  elements.reserve(array.size());
  for (element entry : array) elements.push_back(entry);
  return elements;
}

// The library's own arrays have no owner: they live inside the contents, and
// the accessors hand them out tied to the contents' lifetime.
template <class T>
Array<T> makeArray(std::vector<const T*> elements) {
  auto array = std::make_shared<ArrayData<T>>();
  array->elements = std::move(elements);
  return array;
}

std::shared_ptr<Library::Contents> readContents(element document, const fs::path& base) {
  auto contents = std::make_shared<Library::Contents>();
  const auto tracks = arrayElements(document, "tracks");
  const auto playlists = arrayElements(document, "playlists");
  std::vector<std::optional<std::vector<element>>> memberLists;
  if (tracks) {
    std::vector<object> objects;
    objects.reserve(tracks->size());
    for (element entry : *tracks) {
      object fields;
      if (entry.get(fields) == simdjson::SUCCESS) objects.push_back(fields);
    }
    contents->items.resize(objects.size());
    readItems(objects, base, contents->items);
  }
  if (playlists) {
    contents->playlists.reserve(playlists->size());
    for (element entry : *playlists) {
      object fields;
      if (entry.get(fields) != simdjson::SUCCESS) continue;
      contents->playlists.push_back(readPlaylist(fields));
      memberLists.push_back(arrayElements(entry, "items"));
    }
  }

  // The item pointers are taken only now that the vectors stop growing.
  std::unordered_map<uint64_t, const MediaItem*> byId;
  byId.reserve(contents->items.size());
  if (tracks) {
    std::vector<const MediaItem*> all;
    all.reserve(tracks->size());
    size_t next = 0;
    for (element entry : *tracks) {
      if (entry.type() != element_type::OBJECT) {
        all.push_back(nullptr);
        continue;
      }
      const MediaItem* item = &contents->items[next++];
      if (item->persistentID) byId.emplace(*item->persistentID, item);
      all.push_back(item);
    }
    contents->allItems = makeArray(std::move(all));
  }
  for (size_t i = 0; i < contents->playlists.size(); ++i) {
    if (!memberLists[i]) continue;
    std::vector<const MediaItem*> members;
    members.reserve(memberLists[i]->size());
    for (element member : *memberLists[i]) {
      if (member.is_null()) {
        members.push_back(nullptr);
        continue;
      }
      const auto id = idOf(member);
      const auto found = id ? byId.find(*id) : byId.end();
      if (found != byId.end()) members.push_back(found->second);
    }
    contents->playlists[i].items = makeArray(std::move(members));
  }
  if (playlists) {
    std::vector<const Playlist*> all;
    for (const Playlist& playlist : contents->playlists) all.push_back(&playlist);
    contents->allPlaylists = makeArray(std::move(all));
  }
  return contents;
}

}  // namespace

std::optional<FileURL> fileURLWithPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return FileURL{absolutePath(ec ? fs::path("/") : cwd, path)};
}

Library::Library(std::shared_ptr<const Contents> contents) : contents_(std::move(contents)) {}

std::shared_ptr<const Library> Library::libraryWithAPIVersion(const std::string& apiVersion,
                                                              std::optional<LibraryError>& error) {
  error.reset();
  if (apiVersion != "1.0") {
    error = documentError(kMalformedDocument, "Unsupported library API version " + apiVersion);
    return nullptr;
  }
  const char* setting = std::getenv(kLibraryDocumentVariable);
  if (setting == nullptr || *setting == '\0') {
    error = documentError(kNoDocumentSetting, std::string(kLibraryDocumentVariable) + " names no library document");
    return nullptr;
  }
  const fs::path documentPath = fs::absolute(setting);
  OpenHooks hooks;
  std::shared_ptr<Library::Contents> contents;
  {
    // The text and the parse tape are sized by the document and freed with
    // this scope: a library is opened rarely, and keeping them for the next
    // opening would hold several times the document's size for good.
    DocumentText text;
    if (!text.read(documentPath)) {
      error = documentError(kUnreadableDocument, "The library document cannot be read: " + documentPath.string());
      return nullptr;
    }
    simdjson::dom::parser parser;
    element document;
    if (const auto status = parser.parse(text.data(), text.size(), false).get(document);
        status != simdjson::SUCCESS) {
      error = documentError(kMalformedDocument,
                            std::string("The library document is not valid JSON: ") + simdjson::error_message(status));
      return nullptr;
    }
    if (document.type() != element_type::OBJECT) {
      error = documentError(kMalformedDocument, "The library document is not a JSON object");
      return nullptr;
    }
    hooks = readTestHooks(document);
    if (!hooks.refusal) contents = readContents(document, documentPath.parent_path());
  }
  if (hooks.delay.count() > 0) std::this_thread::sleep_for(hooks.delay);
  if (hooks.refusal) {
    error = std::move(hooks.refusal);
    return nullptr;
  }
  return std::make_shared<Library>(std::move(contents));
}

MediaItemArray Library::allMediaItems() const {
  if (!contents_->allItems) return nullptr;
  return MediaItemArray(contents_, contents_->allItems.get());
}

PlaylistArray Library::allPlaylists() const {
  if (!contents_->allPlaylists) return nullptr;
  return PlaylistArray(contents_, contents_->allPlaylists.get());
}

std::shared_ptr<const Artwork> Library::artworkForMediaFile(const FileURL& url) const {
  for (const MediaItem& item : contents_->items) {
    if (!item.location || *item.location != url.path) continue;
    if (!item.artworkFile) return nullptr;
    auto artwork = std::make_shared<Artwork>();
    std::ifstream in(*item.artworkFile, std::ios::binary);
    if (in) artwork->imageData.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return artwork;
  }
  return nullptr;
}

namespace {

template <class Match>
MediaItemArray filterItems(const MediaItemArray& items, Match match) {
  if (!items) return nullptr;
  auto filtered = std::make_shared<ArrayData<MediaItem>>();
  filtered->owner = items;
  for (const MediaItem* item : items->elements) {
    if (item != nullptr && match(*item)) filtered->elements.push_back(item);
  }
  return filtered;
}

}  // namespace

MediaItemArray filterByMediaKind(const MediaItemArray& items, int64_t kind) {
  return filterItems(items, [kind](const MediaItem& item) { return item.mediaKind == kind; });
}

MediaItemArray filterSongsMatching(const MediaItemArray& items, const std::string& query) {
  const std::string key = foldForSearch(query);
  return filterItems(items, [&key](const MediaItem& item) {
    if (item.mediaKind != kMediaKindSong || key.empty()) return false;
    return item.foldedTitle.find(key) != std::string::npos || item.foldedArtist.find(key) != std::string::npos ||
           item.foldedAlbum.find(key) != std::string::npos;
  });
}

}  // namespace orchardine::platform
