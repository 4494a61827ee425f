/*
 * Runs a track query and turns its page of records into a JavaScript object. Each worker's Execute
 * passes the holder, itself as the error sink and its stored argument to a query that fills page,
 * and the shared GetResult later reads that page. A subclass therefore supplies just its name,
 * argument and query.
 */
#include "TrackWorkers.h"

#include "LibraryManager.h"
#include "Records.h"
#include "StderrLogger.h"

namespace orchardine {

AsyncTracksWorker::AsyncTracksWorker(napi_env env, std::string name) : AsyncWorker(env, name) {
  StderrLogger::log(StderrLogger::DEBUG, "Creating AsyncTracksWorker: " + name);
}

Napi::Value AsyncTracksWorker::GetResult() {
  // Held until the return, so total, the converted array and the logged count all describe the
  // same list.
  std::lock_guard<std::mutex> lock(page.resultsMutex);
  Napi::Env jsEnv(env);
  Napi::Object result = Napi::Object::New(jsEnv);
  result.Set("limit", page.limit);
  result.Set("offset", page.offset);
  // Counts the records in page.results, the list converted below, as a JavaScript number.
  result.Set("total", static_cast<double>(page.results.size()));
  result.Set("results", recordArray(jsEnv, page.results, trackObject));
  StderrLogger::log(StderrLogger::INFO, "Prepared result with " + std::to_string(page.results.size()) + " tracks");
  return result;
}

GetAllTracksWorker::GetAllTracksWorker(napi_env env) : AsyncTracksWorker(env, "GetAllTracks") {}

void GetAllTracksWorker::Execute() { getAllTracks(holder(), *this, page); }

SearchTracksWorker::SearchTracksWorker(napi_env env, std::string query)
    : AsyncTracksWorker(env, "SearchTracks"), query(std::move(query)) {}

void SearchTracksWorker::Execute() { searchTracks(holder(), *this, query, page); }

GetPlaylistItemsWorker::GetPlaylistItemsWorker(napi_env env, std::string playlistId)
    : AsyncTracksWorker(env, "GetPlaylistItems"), playlistId(std::move(playlistId)) {}

void GetPlaylistItemsWorker::Execute() { getPlaylistItems(holder(), *this, playlistId, page); }

}  // namespace orchardine
