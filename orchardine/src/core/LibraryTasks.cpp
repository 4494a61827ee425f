/*
 * Carries out the library operations that return everything at once. Each one locks libraryMutex,
 * makes sure of the library, fetches what it needs from the holder and writes the result to its
 * return value or to the caller's struct. Failures, including standard exceptions, end in the
 * sink, so callers must look there to tell a failure from an empty result. Where a result struct
 * has its own mutex, that is taken after libraryMutex.
 */
#include "LibraryTasks.h"

#include "Elapsed.h"
#include "LibraryManager.h"
#include "NSArrayUtils.h"
#include "StderrLogger.h"

#include <exception>

namespace orchardine {

bool ensureLibrary(LibraryManager& holder, ErrorSink& sink) {
  // This call may itself open the library, so the first operation after a start or a reset can
  // take as long as all the attempts.
  if (holder.getLibrary()) return true;
  sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "iTunes library not initialized", holder.openingFailure());
  return false;
}

bool preLoadLibrary(LibraryManager& holder, ErrorSink& sink) {
  std::lock_guard<std::mutex> library(libraryMutex);
  // Started after the lock is taken, so the logged time leaves out the wait for other library
  // work.
  const Elapsed elapsed;
  StderrLogger::log(StderrLogger::INFO, "Starting library preload");
  try {
    if (!holder.getLibrary()) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to initialize iTunes library", holder.openingFailure());
      return false;
    }
    const auto playlists = holder.getPlaylists();
    if (!playlists) {
      // The library is open at this point, which means openingFailure is empty and the error
      // carries no details.
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to preload playlists", holder.openingFailure());
      return false;
    }
    const auto items = holder.getMediaItems();
    if (!items) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to preload media items", holder.openingFailure());
      return false;
    }
    StderrLogger::log(StderrLogger::INFO, "Library preload completed in " + elapsed.text());
    StderrLogger::log(StderrLogger::INFO, "Preloaded " + std::to_string(playlists->elements.size()) +
                                              " playlists and " + std::to_string(items->elements.size()) +
                                              " media items");
    return true;
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception during library preload", e.what());
    return false;
  }
}

bool reloadData(LibraryManager& holder, ErrorSink& sink) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  StderrLogger::log(StderrLogger::INFO, "Starting library data reload");
  try {
    // Only forgets the old data. The library is opened again by the next operation that needs it,
    // and a failure to open is reported there rather than here.
    holder.reset();
    StderrLogger::log(StderrLogger::INFO, "Library data reload completed in " + elapsed.text());
    return true;
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception during data reload", e.what());
    return false;
  }
}

int32_t countAllTracks(LibraryManager& holder, ErrorSink& sink) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  try {
    // The 0 returned on failure looks like the count of a library without songs; only the sink
    // tells them apart.
    if (!ensureLibrary(holder, sink)) return 0;
    const auto items = holder.getMediaItems();
    if (!items) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to get media items from library", holder.openingFailure());
      return 0;
    }
    // Counts songs alone, so the number can be lower than the media items logged by the preload.
    const auto total = static_cast<int32_t>(
        NSArrayUtils::safeCount(platform::filterByMediaKind(items, platform::kMediaKindSong)));
    StderrLogger::log(StderrLogger::INFO,
                      "Counted " + std::to_string(total) + " tracks in " + elapsed.text());
    return total;
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while counting tracks", e.what());
    return 0;
  }
}

void getPlaylists(LibraryManager& holder, ErrorSink& sink, PlaylistList& list) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  try {
    if (!ensureLibrary(holder, sink)) return;
    const auto playlists = holder.getPlaylists();
    if (!playlists) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to get playlists from library", holder.openingFailure());
      return;
    }
    // Taken before the conversion, so whoever reads the list under this mutex sees either the old
    // list or the complete new one.
    std::lock_guard<std::mutex> results(list.resultsMutex);
    // The conversion reads and fills the holder's playlist cache, which is why libraryMutex must
    // still be held here.
    list.playlists = convertToPlaylistsData(holder, playlists);
    StderrLogger::log(StderrLogger::INFO, "Retrieved " + std::to_string(list.playlists.size()) +
                                              " playlists in " + elapsed.text());
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while getting playlists", e.what());
  }
}

void getArtwork(LibraryManager& holder, ErrorSink& sink, const std::string& filePath, ArtworkResult& result) {
  // A unique_lock, because the mutex is released before the function ends; on the early returns
  // and on an exception it unlocks only if it still owns the mutex.
  std::unique_lock<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  try {
    if (!ensureLibrary(holder, sink)) return;
    // Checked after the library, so when both are at fault the caller hears about the library.
    if (filePath.empty()) {
      sink.SetError(ErrorCode::INVALID_PARAMETERS, "File path cannot be empty", "");
      return;
    }
    StderrLogger::log(StderrLogger::INFO, "Getting artwork for file: " + filePath);
    const auto url = platform::fileURLWithPath(filePath);
    if (!url) {
      sink.SetError(ErrorCode::INVALID_FILE_PATH, "Invalid file path", filePath);
      return;
    }
    // The last use of the holder. Once the mutex is released another thread may reset it, so the
    // code below works only with the artwork, the path, the sink and the result.
    const auto artwork = holder.getLibrary()->artworkForMediaFile(*url);
    if (!artwork) {
      sink.SetError(ErrorCode::ARTWORK_NOT_FOUND, "No artwork found for file", filePath);
      return;
    }
    // The image file may sit on a disk that stopped answering: every other
    // library call must not wait behind its read.
    library.unlock();
    std::string why;
    auto bytes = artwork->imageData(why);
    if (!bytes) {
      // The reason from the read is added to the path, as in "/a.mp3 (reason)", while the code
      // stays the same as for a file without artwork.
      sink.SetError(ErrorCode::ARTWORK_NOT_FOUND, "No artwork found for file", filePath + " (" + why + ")");
      return;
    }
    if (bytes->empty()) {
      sink.SetError(ErrorCode::ARTWORK_NOT_FOUND, "Artwork data is empty", filePath);
      return;
    }
    // Locked only after the read, so a slow disk does not hold up a reader of the result either.
    std::lock_guard<std::mutex> results(result.resultsMutex);
    result.artworkData = std::move(*bytes);
    StderrLogger::log(StderrLogger::INFO, "Retrieved artwork (" + std::to_string(result.artworkData.size()) +
                                              " bytes) in " + elapsed.text());
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while getting artwork", e.what());
  }
}

}  // namespace orchardine
