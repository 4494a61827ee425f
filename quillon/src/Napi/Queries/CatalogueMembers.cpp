// Catalogue searches and paths for the signed-in user and in guest mode,
// genres and their top lists, the offline locker and the streaming quality.
// Each member is one worker: arguments read on the JavaScript thread, one
// SDK query on the worker's own thread.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "Members.h"
#include "ArgumentGuards.h"
#include "QueryMembers.h"

namespace DudovoziClient {

namespace {

// The two genre workers report this text when the context has no valid client; they check that
// themselves before they touch guestClient.
constexpr const char* kNoClient = "Client is not valid.";

using Parameters = std::map<std::string, std::string>;

// The filters of a signed-in search; the SDK appends them in name order
// after "q" and "count".
Parameters searchParameters(const std::string& genreIds, int fromBpm, int toBpm, const std::string& keys) {
  // These three entries go out with every signed-in search. The map sorts by name, so inserting in
  // another order changes nothing in the request.
  Parameters parameters{{"preorder", "false"}, {"mix_name_weight", "1"}, {"label_name_weight", "1"}};
  if (!genreIds.empty()) parameters["genre_ids"] = genreIds;
  // Zero or less means no bound, and the name is then left out rather than sent as 0. With fromBpm
  // 120 and toBpm 0 the search carries from_bpm=120 and no to_bpm, so it is open at the top.
  if (fromBpm > 0) parameters["from_bpm"] = std::to_string(fromBpm);
  if (toBpm > 0) parameters["to_bpm"] = std::to_string(toBpm);
  if (!keys.empty()) parameters["keys"] = keys;
  return parameters;
}

// JavaScript passes the SDK's own enum number. It is cast as it is, with no range check here, so
// the numbering in the calling script must follow dudovozi::searchType.
dudovozi::searchType searchTypeOf(int type) { return static_cast<dudovozi::searchType>(type); }

// A GET of a path below the API base, for the client to own.
dudovozi::request* pathRequest(const std::string& path) { return new dudovozi::request(path.c_str()); }

// "{ "quality": <name as a JSON string> }", malloc'd for the request to own.
char* qualityBody(const std::string& quality) {
  // Dumping through the JSON library adds the quotes and escapes, so a quote or backslash in the
  // name cannot break the body. The replace handler turns invalid UTF-8 into the replacement
  // character, where the default handler would throw.
  const std::string value = nlohmann::json(quality).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // strdup copies the text before the temporary string dies at the end of this statement. The name
  // high gives { "quality": "high" }. A failed allocation becomes bad_alloc, so callers never
  // receive null.
  char* body = strdup(("{ \"quality\": " + value + " }").c_str());
  if (body == nullptr) throw std::bad_alloc();
  return body;
}

}  // namespace

// ProcessArguments copies the JavaScript values into plain C++ fields, and ExecuteQuery works from
// those fields alone. The split matters because Node-API values may not be touched from the
// worker's own thread.
class SearchAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    text = GetArgument(0, std::string(), true);
    type = GetArgument(1, 0, true);
    // The fallback values here repeat the field initialisers below; change both together. An empty
    // genreIds or keys and a BPM of 0 stand for "no filter" in searchParameters.
    count = GetArgument(2, 20);
    genreIds = GetArgument(3, std::string());
    fromBpm = GetArgument(4, 0);
    toBpm = GetArgument(5, 0);
    keys = GetArgument(6, std::string());
  }
  void ExecuteQuery() override {
    // On a null client the worker leaves before queryUserData is called, so nothing is prepared
    // for a callback that would never come.
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // The text pointer refers to the member string, which lives as long as the worker. The
    // parameter map is a temporary that lasts until search returns.
    client->search(dudovozi_query_callback, queryUserData(), searchTypeOf(type), text.c_str(),
                   static_cast<unsigned>(count), searchParameters(genreIds, fromBpm, toBpm, keys));
  }

 private:
  std::string text;
  int type = 0;
  int count = 20;
  std::string genreIds;
  int fromBpm = 0;
  int toBpm = 0;
  std::string keys;
};

// Sends a path chosen by the script, as it stands, through the signed-in client. The answer takes
// the same callback route as the searches.
class DudovoziQueryAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    path = GetArgument(0, std::string(), true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // Taken in a statement of its own, because C++ does not fix the order in which arguments are
    // evaluated. If queryUserData threw after pathRequest had run inside the same call, the new
    // request would have no owner and leak.
    void* userData = queryUserData();
    client->query(dudovozi_query_callback, userData, pathRequest(path));
  }

 private:
  std::string path;
};

// The guest counterpart of the signed-in search: it uses the guestClient member of its base class
// and offers no genre, BPM or key filters.
class GuestSearchAsyncWorker : public GuestClientQueryAsyncWorker {
 public:
  using GuestClientQueryAsyncWorker::GuestClientQueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    text = GetArgument(0, std::string(), true);
    type = GetArgument(1, 0, true);
    count = GetArgument(2, 20);
  }
  void ExecuteQuery() override {
    // The empty braces pass an empty parameter map, so the preorder and weight entries that
    // searchParameters adds for signed-in users are not sent here.
    guestClient->search(dudovozi_query_callback, queryUserData(), searchTypeOf(type), text.c_str(),
                        static_cast<unsigned>(count), {});
  }

 private:
  std::string text;
  int type = 0;
  int count = 20;
};

// Reads its arguments with the plain conversions as it is made: a wrong
// one makes the call throw Node-API's own error.
class AdvancedGuestSearchAsyncWorker : public GuestClientQueryAsyncWorker {
 public:
  // Runs on the JavaScript thread inside queueQuery's make_unique. If a conversion throws, the
  // half-built worker is freed and nothing is queued.
  AdvancedGuestSearchAsyncWorker(const Napi::CallbackInfo& info, const std::string& workerName)
      : GuestClientQueryAsyncWorker(info, workerName),
        text(info[0].As<Napi::String>().Utf8Value()),
        type(mixloom::int32Argument(info.Env(), info[1], "A number was expected")),
        count(mixloom::int32Argument(info.Env(), info[2], "A number was expected")) {
    // The filter object is optional: a missing, null or primitive fourth argument leaves the map
    // empty and the search runs unfiltered. Functions are let through because they are objects in
    // JavaScript too.
    if (info.Length() <= 3 || !(info[3].IsObject() || info[3].IsFunction())) return;
    Napi::Object extra = info[3].As<Napi::Object>();
    Napi::Array names = extra.GetPropertyNames();
    // Only string values are taken over; others are skipped without an error. For { genre_ids:
    // "5", from_bpm: 120 } the search gets genre_ids=5 and no from_bpm, so callers must pass
    // numbers as text.
    for (uint32_t i = 0; i < names.Length(); ++i) {
      Napi::Value key = names.Get(i);
      if (!key.IsString()) continue;
      Napi::Value value = extra.Get(key);
      // emplace keeps the first value of a name.
      if (value.IsString()) parameters.emplace(key.As<Napi::String>().Utf8Value(), value.As<Napi::String>().Utf8Value());
    }
  }

 protected:
  // Left empty because the constructor has already read everything; reading here as well would
  // apply a second set of argument rules.
  void ProcessArguments() override {}
  void ExecuteQuery() override {
    guestClient->search(dudovozi_query_callback, queryUserData(), searchTypeOf(type), text.c_str(),
                        static_cast<unsigned>(count), parameters);
  }

 private:
  std::string text;
  int type;
  int count;
  Parameters parameters;
};

// The guest form of the free path query, with the path again taken over unchanged.
class DudovoziGuestQueryAsyncWorker : public GuestClientQueryAsyncWorker {
 public:
  using GuestClientQueryAsyncWorker::GuestClientQueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    path = GetArgument(0, std::string(), true);
  }
  void ExecuteQuery() override {
    // Fetched before the request is allocated, for the same reason as in the signed-in query: a
    // throw here must not strand a request.
    void* userData = queryUserData();
    guestClient->query(dudovozi_query_callback, userData, pathRequest(path));
  }

 private:
  std::string path;
};

// Lists genres page by page through the guest client, starting with page 1 of 10 entries when the
// script gives no numbers.
class GetGenresAsyncWorker : public GuestClientQueryAsyncWorker {
 public:
  using GuestClientQueryAsyncWorker::GuestClientQueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    page = GetArgument(0, 1);
    pageSize = GetArgument(1, 10);
  }
  void ExecuteQuery() override {
    // The context is asked before guestClient is used. Recording the error and returning ends the
    // worker without a call into the SDK.
    if (!context->isClientValid(false)) {
      SetError(kNoClient);
      return;
    }
    // The user data comes before the callback here, the reverse of search and query. The empty
    // braces add no extra parameters.
    guestClient->getGenres(queryUserData(), dudovozi_query_callback, {}, page, pageSize);
  }

 private:
  int page = 1;
  int pageSize = 10;
};

// Top list of one genre. The page and page size cut the list into pieces, while length is handed
// over separately as the size of the list itself, 25 by default.
class GetTopNTracksForGenreAsyncWorker : public GuestClientQueryAsyncWorker {
 public:
  using GuestClientQueryAsyncWorker::GuestClientQueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    genreId = GetArgument(0, 0, true);
    releases = GetArgument(1, false);
    page = GetArgument(2, 1);
    pageSize = GetArgument(3, 10);
    length = GetArgument(4, 25);
  }
  void ExecuteQuery() override {
    if (!context->isClientValid(false)) {
      SetError(kNoClient);
      return;
    }
    // The genre id leads the list, followed by user data and callback in the same order as
    // getGenres. The trailing numbers are plain integers, so the compiler would not notice if two
    // were swapped.
    guestClient->getTopNTracksForGenre(genreId, queryUserData(), dudovozi_query_callback, releases, page, pageSize,
                                       length);
  }

 private:
  int genreId = 0;
  bool releases = false;
  int page = 1;
  int pageSize = 10;
  int length = 25;
};

// Takes no arguments, so ProcessArguments has nothing to store and just logs. It asks the
// signed-in client, not the guest one.
class GetOfflineTracksAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override { log(INFO, "ProcessArguments", "Processing arguments"); }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    client->getOfflineTracks(dudovozi_query_callback, queryUserData());
  }
};

// Searches among the offline tracks by text alone; there is no type, count or filter to pass.
class SearchOfflineTracksAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    text = GetArgument(0, std::string(), true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    client->searchOfflineTracks(dudovozi_query_callback, queryUserData(), text.c_str());
  }

 private:
  std::string text;
};

// Asks for the streaming quality with one switch in the query string.
class GetAvailableStreamingQualityAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    available = GetArgument(0, false);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // The flag is spelled out as the words True and False, with a capital, so true yields
    // /my/streaming-quality/?available=True. The user data is again fetched before the request
    // exists.
    void* userData = queryUserData();
    client->query(dudovozi_query_callback, userData,
                  pathRequest(std::string("/my/streaming-quality/?available=") + (available ? "True" : "False")));
  }

 private:
  bool available = false;
};

// Changes the quality with a PATCH to the path that the available-quality worker reads. It is the
// one worker here that builds a request with a body.
class SetCurrentStreamingQualityAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    quality = GetArgument(0, std::string(), true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // The unique_ptr owns the request while the next steps can still throw: qualityBody on a
    // failed allocation, or queryUserData. Either way the request is freed.
    std::unique_ptr<dudovozi::request> request(pathRequest("/my/streaming-quality/"));
    request->method = dudovozi::request::PATCH;
    request->setCustomJSON(qualityBody(quality));
    // Must come before release(): once released, the request has no owner until query takes it, so
    // nothing that can throw may stand between the two.
    void* userData = queryUserData();
    client->query(dudovozi_query_callback, userData, request.release());
  }

 private:
  std::string quality;
};

// Each line defines the native function that the script's call reaches. The macro turns both names
// into log text, so renaming a worker class also changes the name it is logged under.
QUILLON_QUERY_MEMBER(Search, SearchAsyncWorker)
QUILLON_QUERY_MEMBER(Query, DudovoziQueryAsyncWorker)
QUILLON_QUERY_MEMBER(GuestSearch, GuestSearchAsyncWorker)
QUILLON_QUERY_MEMBER(AdvancedGuestSearch, AdvancedGuestSearchAsyncWorker)
QUILLON_QUERY_MEMBER(GuestQuery, DudovoziGuestQueryAsyncWorker)
QUILLON_QUERY_MEMBER(GetGenres, GetGenresAsyncWorker)
QUILLON_QUERY_MEMBER(GetTopNTracksForGenre, GetTopNTracksForGenreAsyncWorker)
QUILLON_QUERY_MEMBER(GetOfflineTracks, GetOfflineTracksAsyncWorker)
QUILLON_QUERY_MEMBER(SearchOfflineTracks, SearchOfflineTracksAsyncWorker)
QUILLON_QUERY_MEMBER(GetAvailableStreamingQuality, GetAvailableStreamingQualityAsyncWorker)
QUILLON_QUERY_MEMBER(SetCurrentStreamingQuality, SetCurrentStreamingQualityAsyncWorker)

}  // namespace DudovoziClient
