/*
 * Runs the paged queries on one pattern: take libraryMutex, check limit and offset, fetch the
 * items or playlists from the holder, narrow them to the matches, then cut the page with pageRange
 * and copy it into page.results through appendPage. resultsMutex is taken while libraryMutex is
 * held, so code needing both must keep that order or risk a deadlock. Failures, a thrown
 * std::exception included, go to the sink; finding nothing is not an error and leaves page.results
 * as it was.
 */
#include "TrackQueries.h"

#include "Elapsed.h"
#include "LibraryManager.h"
#include "NSArrayUtils.h"
#include "StderrLogger.h"

#include <algorithm>
#include <exception>

namespace orchardine {

namespace {

constexpr int32_t kLargeLimit = 50000;

struct PageRange {
  int32_t first;
  int32_t count;
};

// Clamps the page to the matches and relies on validatePagination having refused negative values.
// With 25 matches, offset 20 and limit 10 give first 20 and count 5; offset 30 gives first 25 and
// count 0, and limit 0 also gives count 0.
PageRange pageRange(const TrackPage& page, size_t matches) {
  const auto n = static_cast<int32_t>(matches);
  const int32_t first = std::min(page.offset, n);
  return {first, std::min(n - first, page.limit)};
}

// False after reporting `failure` when the page cannot be cut.
bool appendPage(LibraryManager& holder, ErrorSink& sink, const platform::MediaItemArray& matches,
                PageRange range, TrackPage& page, const char* failure) {
  const auto slice = NSArrayUtils::safeSubarray(matches, static_cast<size_t>(range.first),
                                                static_cast<size_t>(range.count));
  // An empty slice is not a failure: null comes back only when matches itself is null.
  if (!slice) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, failure, "");
    return false;
  }
  auto records = convertToMediaItemsData(holder, slice);
  // Taken after the conversion, so a thread reading results waits only for the append and not for
  // the work on library objects.
  std::lock_guard<std::mutex> lock(page.resultsMutex);
  page.results.insert(page.results.end(), std::make_move_iterator(records.begin()),
                      std::make_move_iterator(records.end()));
  return true;
}

}  // namespace

// Zero is accepted for both values, and a limit above kLargeLimit only warns: 50000 passes
// silently, 50001 is logged and still runs. A negative offset must stop here, because appendPage
// casts it to size_t, where it would become a huge index.
bool validatePagination(ErrorSink& sink, int32_t limit, int32_t offset) {
  if (limit < 0) {
    sink.SetError(ErrorCode::INVALID_PARAMETERS, "Limit cannot be negative",
                  "Provided limit: " + std::to_string(limit));
    return false;
  }
  if (offset < 0) {
    sink.SetError(ErrorCode::INVALID_PARAMETERS, "Offset cannot be negative",
                  "Provided offset: " + std::to_string(offset));
    return false;
  }
  if (limit > kLargeLimit) {
    StderrLogger::warn("Large limit requested: " + std::to_string(limit) +
                       ". Consider using pagination for better performance.");
  }
  return true;
}

void getAllTracks(LibraryManager& holder, ErrorSink& sink, TrackPage& page) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  if (!validatePagination(sink, page.limit, page.offset)) return;
  StderrLogger::log(StderrLogger::INFO, "Getting all tracks with limit=" + std::to_string(page.limit) +
                                            ", offset=" + std::to_string(page.offset));
  try {
    const auto items = holder.getMediaItems();
    if (!items) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to get media items from library", holder.openingFailure());
      return;
    }
    // Filtered before paging, so offset and limit count songs only and other media kinds leave no
    // gaps in a page.
    const auto songs = platform::filterByMediaKind(items, platform::kMediaKindSong);
    const size_t n = NSArrayUtils::safeCount(songs);
    StderrLogger::log(StderrLogger::INFO, "Found " + std::to_string(n) + " total songs");
    if (n == 0) {
      StderrLogger::warn("No songs found in library");
      return;
    }
    const PageRange range = pageRange(page, n);
    if (range.count < 1) {
      StderrLogger::warn("Offset beyond available tracks");
      return;
    }
    if (!appendPage(holder, sink, songs, range, page, "Failed to create paged tracks array")) return;
    StderrLogger::log(StderrLogger::INFO, "GetAllTracks completed in " + elapsed.text());
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while getting all tracks", e.what());
  }
}

void searchTracks(LibraryManager& holder, ErrorSink& sink, const std::string& query, TrackPage& page) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  if (!validatePagination(sink, page.limit, page.offset)) return;
  if (query.empty()) {
    sink.SetError(ErrorCode::INVALID_PARAMETERS, "Search query cannot be empty", "");
    return;
  }
  StderrLogger::log(StderrLogger::INFO, "Searching tracks with query: '" + query + "'");
  try {
    const auto items = holder.getMediaItems();
    if (!items) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to get media items from library", holder.openingFailure());
      return;
    }
    // Matches songs by title, artist name or album title against the folded query; a query that
    // folds to nothing matches nothing.
    const auto matches = platform::filterSongsMatching(items, query);
    const size_t n = NSArrayUtils::safeCount(matches);
    StderrLogger::log(StderrLogger::INFO, "Search found " + std::to_string(n) + " matching tracks");
    if (n == 0) {
      StderrLogger::log(StderrLogger::INFO, "No tracks found matching search query");
      return;
    }
    const PageRange range = pageRange(page, n);
    // A page past the last match skips appendPage: results stay as they are, no error is set and
    // the query still ends as completed.
    if (range.count >= 1 &&
        !appendPage(holder, sink, matches, range, page, "Failed to create paged search results")) {
      return;
    }
    StderrLogger::log(StderrLogger::INFO, "SearchTracks completed in " + elapsed.text());
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while searching tracks", e.what());
  }
}

void getPlaylistItems(LibraryManager& holder, ErrorSink& sink, const std::string& playlistId, TrackPage& page) {
  std::lock_guard<std::mutex> library(libraryMutex);
  const Elapsed elapsed;
  if (!validatePagination(sink, page.limit, page.offset)) return;
  if (playlistId.empty()) {
    sink.SetError(ErrorCode::INVALID_PARAMETERS, "Playlist ID cannot be empty", "");
    return;
  }
  StderrLogger::log(StderrLogger::INFO, "Getting playlist items for ID: " + playlistId);
  try {
    const auto playlists = holder.getPlaylists();
    if (!playlists) {
      sink.SetError(ErrorCode::LIBRARY_INIT_FAILED, "Failed to get playlists from library", holder.openingFailure());
      return;
    }
    // A raw pointer into the library's data, so playlists must stay in scope until appendPage has
    // converted the page.
    const platform::Playlist* found = nullptr;
    for (const platform::Playlist* playlist : playlists->elements) {
      // IDs are compared as decimal text, so "42" finds 42 but "042" does not. Playlists without
      // an ID are passed over, and the first match wins.
      if (playlist != nullptr && playlist->persistentID && std::to_string(*playlist->persistentID) == playlistId) {
        found = playlist;
        break;
      }
    }
    if (found == nullptr) {
      sink.SetError(ErrorCode::INVALID_PLAYLIST_ID, "Playlist not found", "No playlist found with ID: " + playlistId);
      return;
    }
    // Entries of every media kind count here, null ones included, so offset follows the playlist's
    // own order.
    const size_t n = NSArrayUtils::safeCount(found->items);
    StderrLogger::log(StderrLogger::INFO, "Playlist contains " + std::to_string(n) + " items");
    if (n == 0) {
      StderrLogger::log(StderrLogger::INFO, "Playlist is empty");
      return;
    }
    const PageRange range = pageRange(page, n);
    if (range.count >= 1 &&
        !appendPage(holder, sink, found->items, range, page, "Failed to create paged playlist items")) {
      return;
    }
    StderrLogger::log(StderrLogger::INFO, "GetPlaylistItems completed in " + elapsed.text());
  } catch (const std::exception& e) {
    sink.SetError(ErrorCode::INTERNAL_ERROR, "Exception while getting playlist items", e.what());
  }
}

}  // namespace orchardine
