#pragma once
// The work steps of the non-paged library operations: preload, reload,
// count, playlist list and artwork. Each takes libraryMutex for its whole run
// (artwork: until its image file is found; the file is read without it) and
// reports failures to the sink. Run on a worker-pool thread.
#include "ErrorInfo.h"
#include "MediaRecords.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orchardine {

class LibraryManager;

// True when the holder has a library; otherwise reports "not initialized".
// The caller holds libraryMutex.
bool ensureLibrary(LibraryManager& holder, ErrorSink& sink);

bool preLoadLibrary(LibraryManager& holder, ErrorSink& sink);
bool reloadData(LibraryManager& holder, ErrorSink& sink);
int32_t countAllTracks(LibraryManager& holder, ErrorSink& sink);

struct PlaylistList {
  std::vector<PlaylistData> playlists;
  std::mutex resultsMutex;
};
void getPlaylists(LibraryManager& holder, ErrorSink& sink, PlaylistList& list);

struct ArtworkResult {
  std::vector<uint8_t> artworkData;
  std::mutex resultsMutex;
};
void getArtwork(LibraryManager& holder, ErrorSink& sink, const std::string& filePath, ArtworkResult& result);

}  // namespace orchardine
