/*
 * Runs each library task on the worker pool and turns what it left behind into a JavaScript value.
 * Execute() passes the shared holder and the worker itself to the task, which writes into the
 * worker's fields. GetResult() reads those fields later on the JavaScript thread, and is skipped
 * when an error was recorded or the call timed out.
 */
#include "LibraryWorkers.h"

#include "LibraryManager.h"
#include "Records.h"
#include "StderrLogger.h"

namespace orchardine {

namespace {

// A false success still resolves the promise; only an error recorded through SetError rejects it.
Napi::Object successObject(napi_env env, bool success) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("success", success);
  return result;
}

}  // namespace

// The name is copied to the base, not moved, because the log line still reads it.
AsyncLibraryWorker::AsyncLibraryWorker(napi_env env, std::string name) : AsyncWorker(env, name) {
  StderrLogger::log(StderrLogger::DEBUG, "Creating AsyncLibraryWorker: " + name);
}

PreLoadLibraryWorker::PreLoadLibraryWorker(napi_env env) : AsyncLibraryWorker(env, "PreLoadLibrary") {}

void PreLoadLibraryWorker::Execute() { success = preLoadLibrary(holder(), *this); }

Napi::Value PreLoadLibraryWorker::GetResult() { return successObject(env, success); }

ReloadDataWorker::ReloadDataWorker(napi_env env) : AsyncLibraryWorker(env, "ReloadData") {}

void ReloadDataWorker::Execute() { success = reloadData(holder(), *this); }

Napi::Value ReloadDataWorker::GetResult() { return successObject(env, success); }

CountAllTracksWorker::CountAllTracksWorker(napi_env env) : AsyncLibraryWorker(env, "CountAllTracks") {}

void CountAllTracksWorker::Execute() { total = countAllTracks(holder(), *this); }

Napi::Value CountAllTracksWorker::GetResult() {
  Napi::Object result = Napi::Object::New(env);
  result.Set("total", total);
  return result;
}

GetPlaylistsWorker::GetPlaylistsWorker(napi_env env) : AsyncLibraryWorker(env, "GetPlaylists") {}

void GetPlaylistsWorker::Execute() { getPlaylists(holder(), *this, list); }

Napi::Value GetPlaylistsWorker::GetResult() {
  std::lock_guard<std::mutex> lock(list.resultsMutex);
  Napi::Env jsEnv(env);
  Napi::Object result = Napi::Object::New(jsEnv);
  // A JavaScript number is a double, which holds whole numbers exactly up to 2^53.
  result.Set("total", static_cast<double>(list.playlists.size()));
  result.Set("results", recordArray(jsEnv, list.playlists, playlistObject));
  return result;
}

GetArtworkWorker::GetArtworkWorker(napi_env env, std::string filePath)
    : AsyncLibraryWorker(env, "GetArtwork"), filePath(std::move(filePath)) {}

void GetArtworkWorker::Execute() { getArtwork(holder(), *this, filePath, artwork); }

Napi::Value GetArtworkWorker::GetResult() {
  std::lock_guard<std::mutex> lock(artwork.resultsMutex);
  // No artwork bytes resolve the promise with null, so a caller can tell this from a rejection.
  if (artwork.artworkData.empty()) return Napi::Env(env).Null();
  // The bytes read on the pool become the Buffer's own memory, freed when
  // JavaScript collects it; a host that refuses outside memory gets a copy.
  auto* bytes = new std::vector<uint8_t>(std::move(artwork.artworkData));
  // The lambda holds only the pointer, so the vector must stay on the heap until it runs.
  return Napi::Buffer<uint8_t>::NewOrCopy(env, bytes->data(), bytes->size(),
                                          [bytes](Napi::Env, uint8_t*) { delete bytes; });
}

}  // namespace orchardine
