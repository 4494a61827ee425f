/*
 * Opens the library on demand, remembers the outcome and serves its arrays from then on. Every
 * getter leads to ensureInitialized, which runs the retry loop once and keeps the result, even a
 * null one, until reset. The playlist and media item steps add a one-time log of what was found;
 * the arrays themselves are asked of the library on each call. The state is plain members, so it
 * relies on the caller's lock.
 */
#include "LibraryManager.h"

#include "StderrLogger.h"

#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orchardine {

std::mutex libraryMutex;

LibraryManager::LibraryManager()
    : LibraryManager(
          [](std::optional<platform::LibraryError>& error) {
            return platform::Library::libraryWithAPIVersion("1.0", error);
          },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

// The default constructor delegates here too. Both functions are called without a check for
// emptiness, so each must hold a callable.
LibraryManager::LibraryManager(Opener opener, Sleeper sleeper)
    : opener(std::move(opener)), sleeper(std::move(sleeper)) {
  mediaItemCache.max_load_factor(1.0f);
  playlistCache.max_load_factor(1.0f);
}

LibraryManager::~LibraryManager() {
  libraryInstance.reset();
  StderrLogger::log(StderrLogger::DEBUG, "LibraryManager destroyed");
}

// Makes one attempt. The permanent flag is written only when the attempt fails, so the caller sets
// it beforehand; the reason for a failure is left in the failure member for openingFailure.
std::shared_ptr<const platform::Library> LibraryManager::tryCreateLibrary(bool& permanent) {
  std::optional<platform::LibraryError> error;
  auto library = opener(error);
  if (library) {
    failure.clear();
    return library;
  }
  std::string text = "Error initializing iTunes library";
  // Defaults for an opener that returns null without filling in an error: a general reason, and a
  // failure worth retrying.
  failure = "The library refused to open";
  permanent = false;
  if (error) {
    text += ": " + error->localizedDescription + " (Code: " + std::to_string(error->code) + ")";
    if (error->domain) text += " Domain: " + *error->domain;
    failure = error->localizedDescription;
    permanent = error->permanent;
  }
  StderrLogger::log(StderrLogger::INFO, text);
  return nullptr;
}

// Returns the first library that opens, or null. With 3 attempts that all fail for a passing
// reason, it pauses twice, so the caller and everyone waiting for libraryMutex are held for about
// two seconds plus the attempts themselves.
std::shared_ptr<const platform::Library> LibraryManager::initializeWithRetry(int attempts) {
  for (int i = 1; i <= attempts; ++i) {
    StderrLogger::log(StderrLogger::INFO, "iTunes library initialization attempt " + std::to_string(i) + "/" +
                                              std::to_string(attempts));
    bool permanent = false;
    if (auto library = tryCreateLibrary(permanent)) return library;
    // A damaged document reads the same a second later: waiting would only
    // hold every other library call up.
    if (permanent) {
      // Makes the closing log line give the attempts really made, such as 1 when the first failure
      // is permanent.
      attempts = i;
      break;
    }
    if (i < attempts) sleeper(std::chrono::seconds(1));
  }
  StderrLogger::log(StderrLogger::INFO, "Error: Failed to initialize iTunes library after " +
                                            std::to_string(attempts) + " attempts");
  return nullptr;
}

namespace {

// "ids 1, 1, 7" for the first ten, then how many more.
std::string idList(const std::vector<uint64_t>& ids) {
  // Twelve ids give "ids " with the first ten, followed by " and 2 more"; a single id 7 gives "id
  // 7".
  std::string text = ids.size() == 1 ? "id " : "ids ";
  for (size_t i = 0; i < ids.size() && i < 10; ++i) text += (i > 0 ? ", " : "") + std::to_string(ids[i]);
  if (ids.size() > 10) text += " and " + std::to_string(ids.size() - 10) + " more";
  return text;
}

void warnOfDuplicates(const std::vector<uint64_t>& ids, const char* kind) {
  if (ids.empty()) return;
  StderrLogger::warn("Library holds " + std::to_string(ids.size()) + " " + kind +
                     (ids.size() == 1 ? "" : "s") + " with the persistent id of an earlier one (" + idList(ids) +
                     "); only the first of each id is listed");
}

}  // namespace

void LibraryManager::ensureInitialized() {
  // True means an opening was tried, not that it succeeded. After a failure the getters keep
  // returning null at once, without going through the pauses again, until reset clears the flag.
  if (initialized) return;
  libraryInstance = initializeWithRetry(3);
  // Set only after the retry loop returns, so an exception from the opener leaves the flag false
  // and the next call tries again.
  initialized = true;
  // Once an opening: the same library is asked for its arrays many times.
  if (libraryInstance) {
    warnOfDuplicates(libraryInstance->duplicateIds().trackIds, "track");
    warnOfDuplicates(libraryInstance->duplicateIds().playlistIds, "playlist");
  }
}

std::shared_ptr<const platform::Library> LibraryManager::getLibrary() {
  ensureInitialized();
  return libraryInstance;
}

// Stores no array: it triggers the opening and logs what the library offers. The flag is set at
// the end even when nothing was found, which keeps these lines to one per opening.
void LibraryManager::initPlaylists() {
  ensureInitialized();
  if (libraryInstance) {
    if (auto playlists = libraryInstance->allPlaylists()) {
      StderrLogger::log(StderrLogger::INFO,
                        "Playlists initialized successfully. Count: " + std::to_string(playlists->elements.size()));
    } else {
      StderrLogger::warn("Warning: libraryInstance.allPlaylists returned nil during initialization");
    }
  } else {
    StderrLogger::error("Error: libraryInstance is null during playlist initialization");
  }
  playlistsInitialized = true;
}

void LibraryManager::initMediaItems() {
  ensureInitialized();
  if (libraryInstance) {
    if (auto items = libraryInstance->allMediaItems()) {
      StderrLogger::log(StderrLogger::INFO,
                        "Media items initialized successfully. Count: " + std::to_string(items->elements.size()));
    } else {
      StderrLogger::warn("Warning: libraryInstance.allMediaItems returned nil during initialization");
    }
  } else {
    StderrLogger::error("Error: libraryInstance is null during media items initialization");
  }
  mediaItemsInitialized = true;
}

// Null means no library or no array, whereas an empty library list comes back as a non-null array
// with no elements.
platform::PlaylistArray LibraryManager::getPlaylists() {
  if (!playlistsInitialized) initPlaylists();
  if (libraryInstance) {
    if (auto playlists = libraryInstance->allPlaylists()) return playlists;
  }
  StderrLogger::log(StderrLogger::INFO, "getPlaylists: no playlists available");
  return nullptr;
}

platform::MediaItemArray LibraryManager::getMediaItems() {
  if (!mediaItemsInitialized) initMediaItems();
  // No separate opening is needed here: mediaItemsInitialized is set only after ensureInitialized
  // has run, and reset clears both flags together.
  if (!libraryInstance) {
    StderrLogger::error("Error: libraryInstance is null when trying to get media items");
    return nullptr;
  }
  if (auto items = libraryInstance->allMediaItems()) return items;
  StderrLogger::warn("Warning: libraryInstance.allMediaItems returned nil");
  return nullptr;
}

void LibraryManager::reset() {
  // Must be read before the caches are cleared; afterwards it would be false every time and the
  // memory would not be handed back.
  const bool hadRecords = !mediaItemCache.empty() || !playlistCache.empty();
  if (!mediaItemCache.empty()) mediaItemCache.clear();
  if (!playlistCache.empty()) playlistCache.clear();
#if defined(__GLIBC__)
  // The records were made on whichever pool threads ran the queries, so
  // their memory lies free in as many allocator arenas, which keep it: a
  // library's worth more after every reload. Hand it back to the system.
  if (hadRecords) malloc_trim(0);
#else
  (void)hadRecords;
#endif
  failure.clear();
  if (initialized) {
    // Drops only the holder's reference. A caller that still has the shared pointer keeps the old
    // library alive until it lets go.
    libraryInstance.reset();
    // The three flags fall together, so the next getter opens the library and logs its counts
    // again.
    initialized = false;
    playlistsInitialized = false;
    mediaItemsInitialized = false;
  }
  StderrLogger::log(StderrLogger::INFO, "LibraryManager reset");
}

}  // namespace orchardine
