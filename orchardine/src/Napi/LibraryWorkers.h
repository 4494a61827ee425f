/*
 * Declares one worker class for each non-paged operation, each carrying a single call's input and
 * result. The constructor stores any argument, Execute() fills the result field on the pool, and
 * GetResult() converts it once that step has ended. A worker is therefore good for one queued
 * call.
 */
#pragma once
// The workers of the non-paged library operations.
#include "AsyncWorker.h"
#include "LibraryTasks.h"

#include <string>

namespace orchardine {

class AsyncLibraryWorker : public AsyncWorker {
 public:
  AsyncLibraryWorker(napi_env env, std::string name);
};

class PreLoadLibraryWorker : public AsyncLibraryWorker {
 public:
  explicit PreLoadLibraryWorker(napi_env env);

 protected:
  void Execute() override;
  Napi::Value GetResult() override;

 private:
  bool success = false;
};

class ReloadDataWorker : public AsyncLibraryWorker {
 public:
  explicit ReloadDataWorker(napi_env env);

 protected:
  void Execute() override;
  Napi::Value GetResult() override;

 private:
  bool success = false;
};

class CountAllTracksWorker : public AsyncLibraryWorker {
 public:
  explicit CountAllTracksWorker(napi_env env);

 protected:
  void Execute() override;
  Napi::Value GetResult() override;

 private:
  int32_t total = 0;
};

class GetPlaylistsWorker : public AsyncLibraryWorker {
 public:
  explicit GetPlaylistsWorker(napi_env env);

 protected:
  void Execute() override;
  Napi::Value GetResult() override;

 private:
  PlaylistList list;
};

class GetArtworkWorker : public AsyncLibraryWorker {
 public:
  GetArtworkWorker(napi_env env, std::string filePath);

 protected:
  void Execute() override;
  Napi::Value GetResult() override;

 private:
  // The worker's own copy, since JavaScript values cannot be read on the pool thread.
  std::string filePath;
  // Its bytes are moved out by GetResult(), which leaves nothing to convert a second time.
  ArtworkResult artwork;
};

}  // namespace orchardine
