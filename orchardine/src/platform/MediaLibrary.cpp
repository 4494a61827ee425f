#include "MediaLibrary.h"

#include "JsonFault.h"
#include "TextFolding.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <new>
#include <thread>
#include <unordered_set>

namespace orchardine::platform {

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Blocks of a megabyte and more (the document's text, the track records) are
// mapped directly and advised for huge pages: faulting in tens of megabytes
// page by page takes longer than parsing them. Unmapping returns them to the
// system at once, so nothing of an opening outlives its library.
constexpr size_t kMappedFrom = size_t(1) << 20;

// Only the whole huge pages inside a block can be huge: the rest of it takes
// ordinary pages, so a block is not rounded up to a huge page.
static size_t mappedLength(size_t bytes) {
  constexpr size_t kPage = 4096;
  return (bytes + kPage - 1) & ~(kPage - 1);
}

static void* mapBlock(size_t bytes) {
  void* block = ::mmap(nullptr, mappedLength(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  ::madvise(block, mappedLength(bytes), MADV_HUGEPAGE);  // advice: the block works without it
  return block;
}

static void unmapBlock(void* block, size_t bytes) { ::munmap(block, mappedLength(bytes)); }

// Why a file that is not a regular one is refused: " is a FIFO, not a regular file".
static std::string notRegularReason(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : nullptr;
  return kind == nullptr ? std::string(" is not a regular file") : std::string(" is ") + kind + ", not a regular file";
}

// Opens path for reading only when it is a regular file, and answers -1 with
// the reason otherwise. The open does not wait for a writer (a FIFO) or a
// device, and the kind is known before the first read, so nothing is ever
// read from what could block or never end.
static int openRegularFile(const std::string& path, struct stat& info, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &info) != 0) {
    why = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    why = path + notRegularReason(info.st_mode);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the file's bytes [offset, offset + length) into the same place of
// bytes; answers how many arrived (fewer when the file was shortened
// meanwhile), or -errno on a read error.
static ssize_t readFully(int fd, char* bytes, size_t offset, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes + offset + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < kMappedFrom ? ::operator new(bytes) : mapBlock(bytes));
  }
  void deallocate(T* block, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) ::operator delete(block);
    else unmapBlock(block, bytes);
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const MappedAllocator<U>&) const { return false; }
};

// The texts of the tracks one thread reads, kept in mapped blocks of a
// megabyte: hundreds of thousands of small strings would otherwise cost as
// many heap allocations to read and as many frees to drop, and leave the
// heap fragmented after each reload. Blocks never move, so views stay valid
// when the arena is moved.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept { swap(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    if (this != &other) {
      TextArena gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~TextArena() {
    for (const auto& [block, size] : blocks) unmapBlock(block, size);
  }

  std::string_view store(std::string_view text) {
    if (text.size() > room) {
      const size_t size = std::max(kBlockBytes, text.size());
      blocks.emplace_back(static_cast<char*>(mapBlock(size)), size);
      cursor = blocks.back().first;
      room = size;
    }
    if (!text.empty()) std::memcpy(cursor, text.data(), text.size());
    const std::string_view stored(cursor, text.size());
    cursor += text.size();
    room -= text.size();
    return stored;
  }

 private:
  static constexpr size_t kBlockBytes = size_t(1) << 20;
  void swap(TextArena& other) noexcept {
    blocks.swap(other.blocks);
    std::swap(cursor, other.cursor);
    std::swap(room, other.room);
  }
  std::vector<std::pair<char*, size_t>> blocks;
  char* cursor = nullptr;
  size_t room = 0;
};

// The tracks read by one thread, a run of the document's tracks array.
struct TrackChunk {
  TextArena texts;
  std::vector<MediaItem, MappedAllocator<MediaItem>> items;
  std::vector<bool> isObject;  // per element in document order; the others are missing items
};

struct Library::Contents {
  std::vector<TrackChunk> tracks;
  std::vector<Playlist> playlists;
  MediaItemArray allItems;
  PlaylistArray allPlaylists;
  DuplicateIds duplicates;
};

namespace {

constexpr const char* kErrorDomain = "OrchardineLibraryDocument";

enum DocumentError : int64_t {
  kNoDocumentSetting = 1,
  kUnreadableDocument = 2,
  kMalformedDocument = 3,
  kRefusedByTestHook = 4,
};

LibraryError documentError(DocumentError code, std::string description, bool permanent = false) {
  return LibraryError{std::move(description), code, std::string(kErrorDomain), permanent};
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

// A number no integer field can hold (-1e20, 1e30, NaN) reads as absent.
int64_t integerFromDouble(double number) {
  return number > -9223372036854775808.0 && number < 9223372036854775808.0 ? static_cast<int64_t>(number) : 0;
}

// Hand-made documents write numbers as text too ("mediaKind": "2"): a text
// that is a whole number reads as that number, any other as absent.
int64_t integerFromText(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  int64_t integer = 0;
  if (const auto [end, ec] = std::from_chars(first, last, integer); ec == std::errc() && end == last) return integer;
  double number = 0;
  if (const auto [end, ec] = std::from_chars(first, last, number); ec == std::errc() && end == last) {
    return integerFromDouble(number);
  }
  return 0;
}

int64_t integerOf(element value) {
  switch (value.type()) {
    case element_type::INT64: return int64_t(value);
    case element_type::UINT64: return static_cast<int64_t>(uint64_t(value));
    case element_type::DOUBLE: return integerFromDouble(double(value));
    case element_type::STRING: return integerFromText(std::string_view(value));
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
  const size_t size = path.size();
  for (size_t i = 0; i != std::string_view::npos; i = path.find('/', i + 1)) {
    if (i + 1 == size) return i == 0;  // a trailing separator, except for the root
    const size_t next = i + 1;
    if (path[next] == '/') return false;
    if (path[next] != '.') continue;
    // A "." or ".." component.
    if (next + 1 == size || path[next + 1] == '/') return false;
    if (path[next + 1] == '.' && (next + 2 == size || path[next + 2] == '/')) return false;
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
// A text value kept in texts; absent for any other value.
Text textIn(element value, TextArena& texts) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  return texts.store(text);
}

template <class Part>
std::optional<Part> partOf(element value, std::string_view key, TextArena& texts) {
  object fields;
  if (value.get(fields) != simdjson::SUCCESS) return std::nullopt;
  Part part;
  element text;
  if (fields[key].get(text) == simdjson::SUCCESS) {
    if constexpr (std::is_same_v<Part, Artist>) part.name = textIn(text, texts);
    else part.title = textIn(text, texts);
  }
  return part;
}

Text searchKeyOf(const Text& text, TextArena& texts) {
  if (!text || isAsciiText(*text)) return std::nullopt;
  return texts.store(foldForSearch(*text));
}

// A path field: empty and non-text values leave the path as it was.
void readPath(element value, const fs::path& base, Text& path, TextArena& texts) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS || text.empty()) return;
  path = isNormalAbsolute(text) ? texts.store(text) : texts.store(absolutePath(base, text));
}

MediaItem readItem(object fields, const fs::path& base, TextArena& texts) {
  MediaItem item;
  for (auto field : fields) {
    const std::string_view key = field.key;
    const element value = field.value;
    // Told apart by length first: a library holds a hundred thousand tracks
    // of some twenty fields each.
    switch (key.size()) {
      case 4:
        if (key == "year") item.year = integerOf(value);
        break;
      case 5:
        if (key == "title") item.title = textIn(value, texts);
        else if (key == "genre") item.genre = textIn(value, texts);
        else if (key == "album") item.album = partOf<Album>(value, "title", texts);
        break;
      case 6:
        if (key == "artist") item.artist = partOf<Artist>(value, "name", texts);
        else if (key == "rating") item.rating = integerOf(value);
        break;
      case 7:
        if (key == "isCloud") item.isCloud = flagOf(value);
        else if (key == "artwork") readPath(value, base, item.artworkFile, texts);
        break;
      case 8:
        if (key == "location") readPath(value, base, item.location, texts);
        break;
      case 9:
        if (key == "mediaKind") item.mediaKind = integerOf(value);
        else if (key == "totalTime") item.totalTime = integerOf(value);
        else if (key == "addedDate") item.addedDate = numberOf(value);
        break;
      case 11:
        if (key == "releaseDate") item.releaseDate = numberOf(value);
        break;
      case 12:
        if (key == "persistentID") item.persistentID = idOf(value);
        else if (key == "modifiedDate") item.modifiedDate = numberOf(value);
        break;
      case 14:
        if (key == "beatsPerMinute") item.beatsPerMinute = integerOf(value);
        else if (key == "isDRMProtected") item.isDRMProtected = flagOf(value);
        break;
      case 19:
        if (key == "hasArtworkAvailable") item.hasArtworkAvailable = flagOf(value);
        break;
      default:
        break;
    }
  }
  item.foldedTitle = searchKeyOf(item.title, texts);
  if (item.artist) item.foldedArtist = searchKeyOf(item.artist->name, texts);
  if (item.album) item.foldedAlbum = searchKeyOf(item.album->title, texts);
  return item;
}

// Runs work(0) .. work(count - 1), the first on the calling thread.
template <class Work>
void runInParallel(size_t count, Work work) {
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < count; ++i) helpers.emplace_back(work, i);
  if (count > 0) work(size_t(0));
  for (std::thread& helper : helpers) helper.join();
}

// Tracks are independent of each other, and a large library opens several
// times faster when they are read on a few threads: one per core, up to
// eight, for the few tens of milliseconds the user waits for.
size_t threadsFor(size_t bytes) {
  constexpr size_t kBytesPerThread = size_t(4) << 20;
  return std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()),
                           std::max<size_t>(1, bytes / kBytesPerThread)});
}

void addTrack(TrackChunk& chunk, element entry, const fs::path& base) {
  object fields;
  const bool isObject = entry.get(fields) == simdjson::SUCCESS;
  chunk.isObject.push_back(isObject);
  if (isObject) chunk.items.push_back(readItem(fields, base, chunk.texts));
}

// The tracks of a document parsed whole.
std::vector<TrackChunk> readTracks(const std::vector<element>& entries, size_t documentSize, const fs::path& base) {
  const size_t threads = std::min(threadsFor(documentSize), std::max<size_t>(1, entries.size()));
  std::vector<TrackChunk> chunks(threads);
  const size_t share = (entries.size() + threads - 1) / threads;
  runInParallel(threads, [&](size_t t) {
    const size_t first = std::min(entries.size(), t * share);
    const size_t last = std::min(entries.size(), first + share);
    chunks[t].items.reserve(last - first);
    for (size_t i = first; i < last; ++i) addTrack(chunks[t], entries[i], base);
  });
  return chunks;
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
// the end. Read, not mapped from the file: a document rewritten while it is
// being opened must not bring the process down. Large documents are read in
// a few parts at once.
class DocumentText {
 public:
  DocumentText() = default;
  DocumentText(const DocumentText&) = delete;
  DocumentText& operator=(const DocumentText&) = delete;
  ~DocumentText() {
    if (bytes != nullptr) unmapBlock(bytes, capacity);
  }

  // regularFile is cleared when the path names something else than a file.
  bool read(const fs::path& path, std::string& why, bool& regularFile) {
    struct stat info {};
    const int fd = openRegularFile(path.string(), info, why);
    if (fd < 0) {
      regularFile = info.st_mode == 0 || S_ISREG(info.st_mode);
      return false;
    }
    bool ok = true;
    {
      length = static_cast<size_t>(info.st_size);
      capacity = length + simdjson::SIMDJSON_PADDING;
      bytes = static_cast<char*>(mapBlock(capacity));
      constexpr size_t kBytesPerPart = size_t(8) << 20;
      const size_t parts = std::clamp<size_t>(length / kBytesPerPart, 1, 4);
      const size_t share = (length + parts - 1) / parts;
      std::vector<ssize_t> ends(parts);
      runInParallel(parts, [&](size_t part) {
        const size_t first = std::min(length, part * share);
        const size_t last = std::min(length, first + share);
        const ssize_t n = readFully(fd, bytes, first, last - first);
        ends[part] = n < 0 ? n : static_cast<ssize_t>(first) + n;
      });
      // A document shortened while it was read is parsed as far as its bytes
      // run without a gap.
      for (size_t part = 0; part < parts && ok; ++part) {
        ok = ends[part] >= 0;
        if (!ok) why = path.string() + ": " + std::strerror(static_cast<int>(-ends[part]));
        if (ok && static_cast<size_t>(ends[part]) < std::min(length, (part + 1) * share)) {
          length = static_cast<size_t>(ends[part]);
          break;
        }
      }
      if (ok) std::memset(bytes + length, 0, simdjson::SIMDJSON_PADDING);
    }
    ::close(fd);
    return ok;
  }

  const char* data() const { return bytes; }
  char* mutableData() { return bytes; }
  size_t size() const { return length; }

 private:
  char* bytes = nullptr;
  size_t capacity = 0;
  size_t length = 0;
};

// Hooks let the tests stand in for a library that is slow or refuses to open.
struct OpenHooks {
  std::chrono::milliseconds delay{0};
  std::optional<LibraryError> refusal;
};

OpenHooks readTestHooks(std::optional<element> hooksValue) {
  OpenHooks result;
  object hooks;
  if (!hooksValue || hooksValue->get(hooks) != simdjson::SUCCESS) return result;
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

std::optional<element> fieldOf(element container, std::string_view key) {
  element value;
  if (container[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// A top-level field, read as Python and V8 read a key written more than
// once: the last occurrence holds.
std::optional<element> topLevelFieldOf(element document, std::string_view key) {
  object fields;
  if (document.get(fields) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> last;
  for (const auto field : fields) {
    if (field.key == key) last = field.value;
  }
  return last;
}

// The elements of an array field. An absent field is an empty array; only a
// field that is present but not an array (null) stands for a missing array.
std::optional<std::vector<element>> arrayElements(std::optional<element> value) {
  if (!value) return std::vector<element>();
  simdjson::dom::array array;
  if (value->get(array) != simdjson::SUCCESS) return std::nullopt;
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

// Persistent id to item, the first item of an id kept: an open-addressing
// table, as a node per track would cost more than reading the track.
class ItemIndex {
 public:
  explicit ItemIndex(size_t count) {
    size_t slotCount = 16;
    while (slotCount < 2 * count) slotCount <<= 1;
    slots.resize(slotCount);
    mask = slotCount - 1;
  }

  // False when an earlier item has the id: that one stays.
  bool add(uint64_t id, const MediaItem* item) {
    for (size_t i = slotOf(id);; i = (i + 1) & mask) {
      if (slots[i].item == nullptr) {
        slots[i] = Slot{id, item};
        return true;
      }
      if (slots[i].id == id) return false;
    }
  }

  const MediaItem* find(uint64_t id) const {
    for (size_t i = slotOf(id); slots[i].item != nullptr; i = (i + 1) & mask) {
      if (slots[i].id == id) return slots[i].item;
    }
    return nullptr;
  }

 private:
  struct Slot {
    uint64_t id = 0;
    const MediaItem* item = nullptr;
  };
  size_t slotOf(uint64_t id) const {
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    return static_cast<size_t>(id) & mask;
  }
  std::vector<Slot, MappedAllocator<Slot>> slots;
  size_t mask = 0;
};

// What the document's "tracks" field holds.
struct TrackList {
  enum class State { Absent, NotArray, Array } state = State::Absent;
  std::vector<TrackChunk> chunks;
};

std::shared_ptr<Library::Contents> assembleContents(TrackList tracks, std::optional<element> playlistsValue) {
  auto contents = std::make_shared<Library::Contents>();
  contents->tracks = std::move(tracks.chunks);
  const auto playlists = arrayElements(playlistsValue);
  std::vector<std::optional<std::vector<element>>> memberLists;
  if (playlists) {
    contents->playlists.reserve(playlists->size());
    for (element entry : *playlists) {
      object fields;
      if (entry.get(fields) != simdjson::SUCCESS) continue;
      contents->playlists.push_back(readPlaylist(fields));
      memberLists.push_back(arrayElements(fieldOf(entry, "items")));
    }
  }

  size_t itemCount = 0;
  size_t entryCount = 0;
  for (const TrackChunk& chunk : contents->tracks) {
    itemCount += chunk.items.size();
    entryCount += chunk.isObject.size();
  }
  ItemIndex byId(itemCount);
  if (tracks.state != TrackList::State::NotArray) {
    std::vector<const MediaItem*> all;
    all.reserve(entryCount);
    for (const TrackChunk& chunk : contents->tracks) {
      size_t next = 0;
      for (const bool isObject : chunk.isObject) {
        if (!isObject) {
          all.push_back(nullptr);
          continue;
        }
        const MediaItem* item = &chunk.items[next++];
        // Ids are unique in a real library but not in a hand-made document;
        // a second track of an id would take the first one's place in every
        // cache keyed by it, so the library holds only the first.
        if (item->persistentID && !byId.add(*item->persistentID, item)) {
          contents->duplicates.trackIds.push_back(*item->persistentID);
          continue;
        }
        all.push_back(item);
      }
    }
    contents->allItems = makeArray(std::move(all));
  }
  // Thousands of playlists hold hundreds of thousands of members, each an
  // id to look up: the playlists are independent, so a few threads share them.
  size_t memberCount = 0;
  for (const auto& list : memberLists) memberCount += list ? list->size() : 0;
  const size_t threads = std::min<size_t>(std::max<size_t>(1, memberCount / 20000), threadsFor(memberCount * 64));
  runInParallel(threads, [&](size_t t) {
    for (size_t i = t; i < contents->playlists.size(); i += threads) {
      if (!memberLists[i]) continue;
      std::vector<const MediaItem*> members;
      members.reserve(memberLists[i]->size());
      for (element member : *memberLists[i]) {
        if (member.is_null()) {
          members.push_back(nullptr);
          continue;
        }
        const auto id = idOf(member);
        if (const MediaItem* found = id ? byId.find(*id) : nullptr) members.push_back(found);
      }
      contents->playlists[i].items = makeArray(std::move(members));
    }
  });
  if (playlists) {
    std::vector<const Playlist*> all;
    std::unordered_set<uint64_t> ids;
    for (const Playlist& playlist : contents->playlists) {
      if (playlist.persistentID && !ids.insert(*playlist.persistentID).second) {
        contents->duplicates.playlistIds.push_back(*playlist.persistentID);
        continue;
      }
      all.push_back(&playlist);
    }
    contents->allPlaylists = makeArray(std::move(all));
  }
  return contents;
}

constexpr size_t kNoEnd = std::string_view::npos;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where values end in the document's text without parsing them, so that
// they can be parsed one at a time and on several threads. It trusts the text
// only as far as needed to find the ends: every value it delimits is then
// parsed, and a document it cannot follow is parsed whole instead.
class TextScanner {
  // The state of a walk through an object or array, character by character.
  struct Follower {
    size_t depth = 0;
    bool inString = false;
    size_t hiddenBefore = 0;  // a character escaped by a backslash

    // Whether c at position at closes the outermost bracket.
    bool closes(char c, size_t at) {
      if (at < hiddenBefore) return false;
      if (inString) {
        if (c == '"') inString = false;
        else if (c == '\\') hiddenBefore = at + 2;
        return false;
      }
      switch (c) {
        case '"': inString = true; return false;
        case '{':
        case '[': ++depth; return false;
        case '}':
        case ']': return --depth == 0;
        default: return false;
      }
    }
  };

 public:
  TextScanner(const char* text, size_t size) : text(text), size(size) {}

  // text[size] and the padding after it are zero bytes, so a position at the
  // end can be read and matches no JSON character.
  char at(size_t position) const { return text[position]; }

  size_t skipSpace(size_t position) const {
    while (position < size && isJsonSpace(text[position])) ++position;
    return position;
  }

  // Past the closing quote of the string opening at position. Strings in a
  // library are short: a byte loop beats a library search call here.
  size_t stringEnd(size_t position) const {
    for (size_t i = position + 1; i < size;) {
      const char c = text[i];
      if (c == '"') return i + 1;
      i += c == '\\' ? 2 : 1;
    }
    return kNoEnd;
  }

  // Past the value that starts at position.
  size_t valueEnd(size_t position) const {
    const char first = text[position];
    if (first == '"') return stringEnd(position);
    if (first == '{' || first == '[') return containerEnd(position);
    size_t i = position;
    while (i < size && !isJsonSpace(text[i]) && std::strchr(",:[]{}\"", text[i]) == nullptr) ++i;
    return i == position ? kNoEnd : i;
  }

  // Past the object or array opening at position: brackets are counted
  // outside strings, and in strings a backslash hides the next character.
  size_t containerEnd(size_t position) const {
    Follower follower;
#if defined(__SSE2__)
    // Sixteen bytes at a time, stopping only at the characters that matter:
    // the text is followed by zeroed padding, so a block may run past its end.
    for (size_t block = position; block < size; block += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + block));
      const auto is = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('{'), is('}'))), _mm_or_si128(is('['), is(']')))));
      while (mask != 0) {
        const size_t at = block + static_cast<size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        if (at >= size) return kNoEnd;
        if (follower.closes(text[at], at)) return at + 1;
      }
    }
#else
    for (size_t at = position; at < size; ++at) {
      if (follower.closes(text[at], at)) return at + 1;
    }
#endif
    return kNoEnd;
  }

  // Where, at or after from and before limit, a tracks element seems to
  // start: after "}", "," and "{" with only spaces between. A guess, checked
  // by the thread that reads the elements before it.
  size_t elementAfter(size_t from, size_t limit) const {
    while (from < limit) {
      const void* brace = std::memchr(text + from, '}', limit - from);
      if (brace == nullptr) return kNoEnd;
      const size_t close = static_cast<size_t>(static_cast<const char*>(brace) - text);
      const size_t comma = skipSpace(close + 1);
      if (text[comma] == ',') {
        const size_t open = skipSpace(comma + 1);
        if (open < size && text[open] == '{') return open;
      }
      from = close + 1;
    }
    return kNoEnd;
  }

  const char* text;
  size_t size;
};

// A parser for single values cut from the document, reused from one to the
// next. Deeper values than it takes are left to the parse of the whole
// document, which answers for them as it always has.
class ValueParser {
 public:
  ValueParser() { usable = parser.allocate(kCapacity, kMaxDepth) == simdjson::SUCCESS; }

  bool parse(const TextScanner& scanner, size_t first, size_t end, element& value) {
    return usable && parser.parse(scanner.text + first, end - first, false).get(value) == simdjson::SUCCESS;
  }

 private:
  // Small enough that its buffers come from the heap rather than mappings of
  // their own; a larger value grows it.
  static constexpr size_t kCapacity = 8 * 1024;
  static constexpr size_t kMaxDepth = 256;
  simdjson::dom::parser parser;
  bool usable = false;
};

// The elements of the tracks array from first on, read by one thread until
// they reach the element where the next thread began (joined), the array's
// end, or something the scanner cannot follow (failed).
struct TrackRun {
  TrackChunk chunk;
  enum class End { Failed, Joined, ArrayEnd } end = End::Failed;
  size_t joined = 0;    // the run whose first element followed
  size_t arrayEnd = 0;  // past the closing bracket
};

void readTrackRun(const TextScanner& scanner, const std::vector<size_t>& starts, size_t run,
                  const fs::path& base, TrackRun& result) {
  ValueParser parser;
  const size_t runEnd = run + 1 < starts.size() ? starts[run + 1] : scanner.size;
  result.chunk.items.reserve((runEnd - starts[run]) / 256 + 16);
  size_t position = starts[run];
  size_t next = run + 1;
  for (;;) {
    const size_t end = scanner.valueEnd(position);
    element entry;
    if (end == kNoEnd || !parser.parse(scanner, position, end, entry)) return;
    addTrack(result.chunk, entry, base);
    const size_t after = scanner.skipSpace(end);
    if (scanner.at(after) == ']') {
      result.end = TrackRun::End::ArrayEnd;
      result.arrayEnd = after + 1;
      return;
    }
    if (scanner.at(after) != ',') return;
    position = scanner.skipSpace(after + 1);
    // A guessed start this run has passed was not an element's start.
    while (next < starts.size() && starts[next] < position) ++next;
    if (next < starts.size() && starts[next] == position) {
      result.end = TrackRun::End::Joined;
      result.joined = next;
      return;
    }
  }
}

// The tracks array opening at open: cut into runs at guessed element starts,
// read on several threads, and accepted only if the runs join up from the
// first element to the closing bracket.
std::optional<std::pair<std::vector<TrackChunk>, size_t>> readTrackArray(const TextScanner& scanner, size_t open,
                                                                         const fs::path& base) {
  const size_t first = scanner.skipSpace(open + 1);
  if (scanner.at(first) == ']') return std::make_pair(std::vector<TrackChunk>(), first + 1);
  std::vector<size_t> starts{first};
  const size_t span = scanner.size - first;
  const size_t threads = threadsFor(span);
  for (size_t i = 1; i < threads; ++i) {
    const size_t guess = scanner.elementAfter(first + i * span / threads, first + (i + 1) * span / threads);
    if (guess != kNoEnd && guess > starts.back()) starts.push_back(guess);
  }
  std::vector<TrackRun> runs(starts.size());
  runInParallel(starts.size(), [&](size_t run) { readTrackRun(scanner, starts, run, base, runs[run]); });
  std::vector<TrackChunk> chunks;
  for (size_t run = 0;; run = runs[run].joined) {
    if (runs[run].end == TrackRun::End::Failed) return std::nullopt;
    chunks.push_back(std::move(runs[run].chunk));
    if (runs[run].end == TrackRun::End::ArrayEnd) return std::make_pair(std::move(chunks), runs[run].arrayEnd);
  }
}

// The document read value by value: its top-level object is followed here,
// each value in it is parsed on its own, the tracks on several threads. The
// parsers hold the playlists and hooks values until the contents are built.
class DocumentInParts {
 public:
  bool read(const DocumentText& text, const fs::path& base) {
    const TextScanner scanner(text.data(), text.size());
    ValueParser scratch;
    size_t position = scanner.skipSpace(0);
    if (scanner.at(position) != '{') return false;
    position = scanner.skipSpace(position + 1);
    if (scanner.at(position) == '}') {
      ++position;
    } else {
      for (;;) {
        if (scanner.at(position) != '"') return false;
        const size_t keyEnd = scanner.stringEnd(position);
        element keyValue;
        std::string_view keyText;
        if (keyEnd == kNoEnd || !scratch.parse(scanner, position, keyEnd, keyValue) ||
            keyValue.get(keyText) != simdjson::SUCCESS) {
          return false;
        }
        const std::string key(keyText);
        position = scanner.skipSpace(keyEnd);
        if (scanner.at(position) != ':') return false;
        position = scanner.skipSpace(position + 1);
        size_t end = kNoEnd;
        // A key's last occurrence counts, as in the whole document's parse.
        if (key == "tracks" && scanner.at(position) == '[') {
          auto read = readTrackArray(scanner, position, base);
          if (!read) return false;
          tracks.state = TrackList::State::Array;
          tracks.chunks = std::move(read->first);
          end = read->second;
        } else {
          end = scanner.valueEnd(position);
          if (end == kNoEnd) return false;
          std::optional<element>* kept = nullptr;
          ValueParser* parser = &scratch;
          if (key == "playlists") {
            kept = &playlists;
            parser = &playlistsParser;
          } else if (key == "testHooks") {
            kept = &hooks;
            parser = &hooksParser;
          }
          element value;
          if (!parser->parse(scanner, position, end, value)) return false;
          if (kept != nullptr) *kept = value;
          if (key == "tracks") {
            tracks.state = TrackList::State::NotArray;
            tracks.chunks.clear();
          }
        }
        position = scanner.skipSpace(end);
        if (scanner.at(position) == ',') {
          position = scanner.skipSpace(position + 1);
          continue;
        }
        if (scanner.at(position) != '}') return false;
        ++position;
        break;
      }
    }
    return scanner.skipSpace(position) == scanner.size;
  }

  TrackList tracks;
  std::optional<element> playlists;
  std::optional<element> hooks;

 private:
  ValueParser playlistsParser;
  ValueParser hooksParser;
};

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
    error = documentError(kMalformedDocument, "Unsupported library API version " + apiVersion, true);
    return nullptr;
  }
  const char* setting = std::getenv(kLibraryDocumentVariable);
  if (setting == nullptr || *setting == '\0') {
    error = documentError(kNoDocumentSetting, std::string(kLibraryDocumentVariable) + " names no library document",
                          true);
    return nullptr;
  }
  const fs::path documentPath = fs::absolute(setting);
  OpenHooks hooks;
  std::shared_ptr<Library::Contents> contents;
  {
    // The text and the parsers' buffers are sized by the document and freed
    // with this scope: a library is opened rarely, and keeping them for the
    // next opening would hold several times the document's size for good.
    DocumentText text;
    std::string why;
    bool regularFile = true;
    if (!text.read(documentPath, why, regularFile)) {
      // A missing or unreadable file may be there in a moment (the host
      // writing it); a folder or a FIFO will not turn into a document.
      error = documentError(kUnreadableDocument, "The library document cannot be read: " + why, !regularFile);
      return nullptr;
    }
    const fs::path base = documentPath.parent_path();
    if (auto parts = std::make_unique<DocumentInParts>(); parts->read(text, base)) {
      hooks = readTestHooks(parts->hooks);
      if (!hooks.refusal) contents = assembleContents(std::move(parts->tracks), parts->playlists);
    } else {
      // A document the value-by-value reading cannot follow, damaged ones
      // among them, is parsed whole, which also names what is wrong with it.
      parts.reset();
      simdjson::dom::parser parser;
      element document;
      auto status = parser.parse(text.data(), text.size(), false).get(document);
      // Integers past 64 bits and lone surrogate escapes, which other readers
      // take, are mended in place and the document parsed again.
      if (status != simdjson::SUCCESS && mendValuesOtherReadersTake(text.mutableData(), text.size())) {
        status = parser.parse(text.data(), text.size(), false).get(document);
      }
      if (status != simdjson::SUCCESS) {
        const std::string_view whole(text.data(), text.size());
        const auto fault = findJsonFault(whole);
        error = documentError(kMalformedDocument,
                              "The library document is not valid JSON: " + documentPath.string() + ": " +
                                  (fault ? describeJsonFault(whole, *fault) : simdjson::error_message(status)),
                              true);
        return nullptr;
      }
      if (document.type() != element_type::OBJECT) {
        error = documentError(kMalformedDocument,
                              "The library document is not a JSON object: " + documentPath.string() + " holds " +
                                  (document.type() == element_type::ARRAY ? "an array" : "a single value"),
                              true);
        return nullptr;
      }
      hooks = readTestHooks(topLevelFieldOf(document, "testHooks"));
      if (!hooks.refusal) {
        TrackList tracks;
        const auto tracksValue = topLevelFieldOf(document, "tracks");
        if (const auto entries = arrayElements(tracksValue); !entries) {
          tracks.state = TrackList::State::NotArray;
        } else if (tracksValue) {
          tracks.state = TrackList::State::Array;
          tracks.chunks = readTracks(*entries, text.size(), base);
        }
        contents = assembleContents(std::move(tracks), topLevelFieldOf(document, "playlists"));
      }
    }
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

const DuplicateIds& Library::duplicateIds() const { return contents_->duplicates; }

std::shared_ptr<const Artwork> Library::artworkForMediaFile(const FileURL& url) const {
  if (!contents_->allItems) return nullptr;
  for (const MediaItem* item : contents_->allItems->elements) {
    if (item == nullptr || !item->location || *item->location != url.path) continue;
    if (!item->artworkFile) return nullptr;
    return std::make_shared<Artwork>(std::string(*item->artworkFile));
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> Artwork::imageData(std::string& why) const {
  struct stat info {};
  const int fd = openRegularFile(file_, info, why);
  if (fd < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxArtworkBytes) {
    ::close(fd);
    why = file_ + " holds " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxArtworkBytes) +
          " read for artwork";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const ssize_t n = readFully(fd, reinterpret_cast<char*>(bytes.data()), 0, bytes.size());
  ::close(fd);
  if (n < 0) {
    why = file_ + ": " + std::strerror(static_cast<int>(-n));
    return std::nullopt;
  }
  // Shortened while it was read: the bytes that arrived are the image.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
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

// An ASCII text has no stored key: its folding is compared in place.
bool containsKey(const Text& text, const Text& folded,
                 const std::string& key) {
  if (folded) return folded->find(key) != std::string::npos;
  return text && asciiFoldingContains(*text, key);
}

}  // namespace

MediaItemArray filterByMediaKind(const MediaItemArray& items, int64_t kind) {
  return filterItems(items, [kind](const MediaItem& item) { return item.mediaKind == kind; });
}

MediaItemArray filterSongsMatching(const MediaItemArray& items, const std::string& query) {
  const std::string key = foldForSearch(query);
  return filterItems(items, [&key](const MediaItem& item) {
    if (item.mediaKind != kMediaKindSong || key.empty()) return false;
    return containsKey(item.title, item.foldedTitle, key) ||
           (item.artist && containsKey(item.artist->name, item.foldedArtist, key)) ||
           (item.album && containsKey(item.album->title, item.foldedAlbum, key));
  });
}

}  // namespace orchardine::platform
