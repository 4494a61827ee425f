#pragma once
// The one holder of the open library and of the record caches. It opens the
// library on first use (three attempts, one second apart), hands out its
// arrays, and forgets everything on reset() so the next use opens it afresh.
// Every call is made with libraryMutex held, from any thread; the holder has
// no lock of its own.
#include "MediaLibrary.h"
#include "MediaRecords.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orchardine {

// Serialises all library work of the process: each worker holds it for its
// whole work step.
extern std::mutex libraryMutex;

class LibraryManager {
 public:
  using Opener = std::function<std::shared_ptr<const platform::Library>(std::optional<platform::LibraryError>&)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Opens the platform's library, pausing the calling thread between
  // attempts.
  LibraryManager();
  LibraryManager(Opener opener, Sleeper sleeper);
  ~LibraryManager();
  LibraryManager(const LibraryManager&) = delete;
  LibraryManager& operator=(const LibraryManager&) = delete;

  std::shared_ptr<const platform::Library> getLibrary();
  platform::PlaylistArray getPlaylists();
  platform::MediaItemArray getMediaItems();
  void reset();
  // Why the last opening failed, as the library told it; empty while the
  // library is open or no opening has been tried.
  const std::string& openingFailure() const { return failure; }

  // Filled and read only by the record conversions; keyed by persistent id.
  std::unordered_map<std::string, MediaItemData> mediaItemCache;
  std::unordered_map<std::string, PlaylistData> playlistCache;

 private:
  void ensureInitialized();
  std::shared_ptr<const platform::Library> initializeWithRetry(int attempts);
  std::shared_ptr<const platform::Library> tryCreateLibrary(bool& permanent);
  void initPlaylists();
  void initMediaItems();

  Opener opener;
  Sleeper sleeper;
  std::shared_ptr<const platform::Library> libraryInstance;
  bool initialized = false;
  bool playlistsInitialized = false;
  bool mediaItemsInitialized = false;
  std::string failure;
};

}  // namespace orchardine
