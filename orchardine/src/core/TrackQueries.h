#pragma once
// The work steps of the three paged track queries. Each takes libraryMutex
// for its whole run, reports failures to the sink and appends the page to
// results under resultsMutex. Run on a worker-pool thread.
#include "ErrorInfo.h"
#include "MediaRecords.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orchardine {

class LibraryManager;

struct TrackPage {
  int32_t limit = 10000;
  int32_t offset = 0;
  std::vector<MediaItemData> results;
  std::mutex resultsMutex;
};

// False (after reporting the error) when limit or offset is negative.
bool validatePagination(ErrorSink& sink, int32_t limit, int32_t offset);

void getAllTracks(LibraryManager& holder, ErrorSink& sink, TrackPage& page);
void searchTracks(LibraryManager& holder, ErrorSink& sink, const std::string& query, TrackPage& page);
void getPlaylistItems(LibraryManager& holder, ErrorSink& sink, const std::string& playlistId, TrackPage& page);

}  // namespace orchardine
