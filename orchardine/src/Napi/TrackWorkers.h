#pragma once
// The workers of the three paged track queries. limit and offset are set by
// the export before queuing; the page object is built in GetResult.
#include "AsyncWorker.h"
#include "TrackQueries.h"

#include <string>

namespace orchardine {

class AsyncTracksWorker : public AsyncWorker {
 public:
  AsyncTracksWorker(napi_env env, std::string name);

  int32_t& limit() { return page.limit; }
  int32_t& offset() { return page.offset; }

 protected:
  Napi::Value GetResult() override;

  TrackPage page;
};

class GetAllTracksWorker : public AsyncTracksWorker {
 public:
  explicit GetAllTracksWorker(napi_env env);

 protected:
  void Execute() override;
};

class SearchTracksWorker : public AsyncTracksWorker {
 public:
  SearchTracksWorker(napi_env env, std::string query);

 protected:
  void Execute() override;

 private:
  std::string query;
};

class GetPlaylistItemsWorker : public AsyncTracksWorker {
 public:
  GetPlaylistItemsWorker(napi_env env, std::string playlistId);

 protected:
  void Execute() override;

 private:
  std::string playlistId;
};

}  // namespace orchardine
