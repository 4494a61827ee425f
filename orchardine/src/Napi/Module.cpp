// Registration and exports of orchardine.node. The exports only check their
// arguments, build a worker and hand back its promise; the library is read on
// the worker pool.
#include "Environment.h"
#include "ErrorInfo.h"
#include "LibraryWorkers.h"
#include "MainThreadTimer.h"
#include "MediaLibrary.h"
#include "StderrLogger.h"
#include "TrackWorkers.h"

#include "ArgumentGuards.h"
#include "EnvironmentRecord.h"
#include "NapiExports.h"

#include <napi.h>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <memory>

namespace orchardine {

namespace {

// Bad arguments come back as a rejected promise, not a synchronous throw, so callers handle them
// like any other failure. No worker exists yet, so no breaker hears of it.
napi_value argumentError(napi_env env, int32_t code, const char* message) {
  return rejectedPromise(env, {code, message, ""});
}

// Limit and offset are taken only when given as numbers; anything else leaves
// the worker's default. A number is taken only when it is a whole number an
// int32 holds: NaN, a fraction or 1e20 is refused here, never cut to 32 bits
// or read as 0, while a negative one is left to the worker's own check.
std::optional<ErrorInfo> pagingRefusal(const Napi::Value& value, const char* name, const char* label,
                                       int32_t& target) {
  const double number = value.As<Napi::Number>().DoubleValue();
  const auto whole =
      mixloom::wholeNumberWithin(number, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (whole) {
    // The range check makes this cast lossless. The target is written only here, so a refusal
    // leaves it as it was.
    target = static_cast<int32_t>(*whole);
    return std::nullopt;
  }
  return ErrorInfo{ErrorCode::INVALID_PARAMETERS,
                   std::string(name) + " must be a whole number from 0 to " +
                       std::to_string(std::numeric_limits<int32_t>::max()),
                   std::string("Provided ") + label + ": " + mixloom::numberText(number)};
}

// The limit sits at index first and the offset right after it: getAllTracks(50, 100) reads from 0,
// searchByQuery("abba", 50, 100) from 1. The limit is checked first, so when both are bad only its
// refusal is returned. A good limit is already stored when the offset is refused, which is why
// callers must drop the worker then.
std::optional<ErrorInfo> readPaging(const Napi::CallbackInfo& info, size_t first, AsyncTracksWorker& worker) {
  if (info.Length() > first && info[first].IsNumber()) {
    if (auto refusal = pagingRefusal(info[first], "Limit", "limit", worker.limit())) return refusal;
  }
  if (info.Length() > first + 1 && info[first + 1].IsNumber()) {
    if (auto refusal = pagingRefusal(info[first + 1], "Offset", "offset", worker.offset())) return refusal;
  }
  return std::nullopt;
}

// Runs start() and wraps the promise it returns. An exception on the way, such as callContext()
// throwing because the environment has ended, becomes a rejection with the failure text as message
// and the exception's text as details.
template <class Start>
Napi::Value startWorker(const Napi::CallbackInfo& info, const char* failure, Start start) {
  try {
    return Napi::Value(info.Env(), start());
  } catch (const std::exception& e) {
    return Napi::Value(info.Env(), rejectedPromise(info.Env(), {ErrorCode::INTERNAL_ERROR, failure, e.what()}));
  }
}

// Does no check of its own, so call it only after hasString() has returned true.
std::string stringArgument(const Napi::CallbackInfo& info) { return info[0].As<Napi::String>().Utf8Value(); }

bool hasString(const Napi::CallbackInfo& info) { return info.Length() > 0 && info[0].IsString(); }

Napi::Value PreLoadLibrary(const Napi::CallbackInfo& info) {
  return startWorker(info, "Failed to create library worker", [&] {
    auto worker = std::make_unique<PreLoadLibraryWorker>(info.Env());
    // Must be set before queuing, because Queue() asks the breaker for permission before anything
    // runs.
    worker->breaker = callContext(info.Env()).shared->libraryBreaker;
    // Ownership is released before the call because queuing may delete the worker at once, for
    // example when the breaker is open; a unique_ptr still holding it would free it twice. Until
    // this point an exception frees the worker normally.
    return worker.release()->QueueWithTimeout(60000);
  });
}

// Has no breaker and no time-out, so the promise settles only when the reload itself ends.
Napi::Value ReloadData(const Napi::CallbackInfo& info) {
  return startWorker(info, "Failed to create reload worker",
                     [&] { return std::make_unique<ReloadDataWorker>(info.Env()).release()->Queue(); });
}

Napi::Value GetAllTracks(const Napi::CallbackInfo& info) {
  return startWorker(info, "Failed to create tracks worker", [&] {
    auto worker = std::make_unique<GetAllTracksWorker>(info.Env());
    worker->breaker = callContext(info.Env()).shared->tracksBreaker;
    // A refusal returns before release(), so the unique_ptr frees the unqueued worker, and the
    // breaker counts neither a success nor a failure.
    if (auto refusal = readPaging(info, 0, *worker)) return rejectedPromise(info.Env(), *refusal);
    return worker.release()->QueueWithTimeout(30000);
  });
}

Napi::Value SearchByQuery(const Napi::CallbackInfo& info) {
  if (!hasString(info)) {
    return Napi::Value(info.Env(), argumentError(info.Env(), ErrorCode::INVALID_PARAMETERS,
                                                 "Search query must be a string"));
  }
  // Copied out here, on the JavaScript thread, so that the search can use it on the pool.
  const std::string query = stringArgument(info);
  // Only a zero-length query is refused; one made of spaces goes on to the worker.
  if (query.empty()) {
    return Napi::Value(info.Env(), argumentError(info.Env(), ErrorCode::INVALID_PARAMETERS,
                                                 "Search query cannot be empty"));
  }
  return startWorker(info, "Failed to create search worker", [&] {
    auto worker = std::make_unique<SearchTracksWorker>(info.Env(), query);
    worker->breaker = callContext(info.Env()).shared->searchBreaker;
    if (auto refusal = readPaging(info, 1, *worker)) return rejectedPromise(info.Env(), *refusal);
    return worker.release()->QueueWithTimeout(20000);
  });
}

// A missing or non-string ID gets INVALID_PLAYLIST_ID, while a bad limit or offset gets
// INVALID_PARAMETERS. An empty ID is not refused here and reaches the worker.
Napi::Value GetPlaylistItems(const Napi::CallbackInfo& info) {
  if (!hasString(info)) {
    return Napi::Value(info.Env(), argumentError(info.Env(), ErrorCode::INVALID_PLAYLIST_ID,
                                                 "Playlist ID must be a string"));
  }
  return startWorker(info, "Failed to create playlist items worker", [&] {
    auto worker = std::make_unique<GetPlaylistItemsWorker>(info.Env(), stringArgument(info));
    if (auto refusal = readPaging(info, 1, *worker)) return rejectedPromise(info.Env(), *refusal);
    return worker.release()->Queue();
  });
}

Napi::Value GetPlaylists(const Napi::CallbackInfo& info) {
  return startWorker(info, "Failed to create playlists worker",
                     [&] { return std::make_unique<GetPlaylistsWorker>(info.Env()).release()->Queue(); });
}

Napi::Value CountAllTracks(const Napi::CallbackInfo& info) {
  return startWorker(info, "Failed to create count worker",
                     [&] { return std::make_unique<CountAllTracksWorker>(info.Env()).release()->Queue(); });
}

// Only the argument's type is checked here; an empty path is passed on to the worker.
Napi::Value GetArtworkForLocation(const Napi::CallbackInfo& info) {
  if (!hasString(info)) {
    return Napi::Value(info.Env(), argumentError(info.Env(), ErrorCode::INVALID_FILE_PATH,
                                                 "File path must be a string"));
  }
  return startWorker(info, "Failed to create artwork worker", [&] {
    return std::make_unique<GetArtworkWorker>(info.Env(), stringArgument(info)).release()->Queue();
  });
}

// Opens a library object of its own on the calling thread; the held library
// and its lock are left alone.
Napi::Value CheckLibraryAccess(const Napi::CallbackInfo& info) {
  // Receives the reason for a failure, which is dropped: the caller gets just true or false. The
  // answer is a plain boolean, not a promise, so JavaScript waits while the library object is
  // made.
  std::optional<platform::LibraryError> ignored;
  return Napi::Boolean::New(info.Env(), platform::Library::libraryWithAPIVersion("1.0", ignored) != nullptr);
}

// Builds its whole result synchronously on the JavaScript thread: 10000 objects of 20 properties,
// 200000 properties in all. Nothing else runs on that thread until it returns.
Napi::Value Heartbeat(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  constexpr uint32_t kElements = 10000;
  constexpr int kProperties = 20;
  Napi::Array array = Napi::Array::New(env, kElements);
  for (uint32_t i = 0; i < kElements; ++i) {
    // Frees each round's handles, one for the element and one for each of its 20 values. Without
    // it, more than 200000 handles would pile up until the call returned. The element itself
    // survives because the array refers to it before the scope closes.
    Napi::HandleScope scope(env);
    Napi::Object element = Napi::Object::New(env);
    for (int k = 0; k < kProperties; ++k) {
      // The same digits end both key and value, so k = 3 gives key3: "value3".
      const std::string digits = std::to_string(k);
      element.Set("key" + digits, "value" + digits);
    }
    array.Set(i, element);
  }
  return array;
}

// Lets JavaScript compare a rejection's code with a named constant.
Napi::Object errorCodesObject(Napi::Env env) {
  Napi::Object codes = Napi::Object::New(env);
  for (const auto& [name, value] : errorCodeTable()) codes.Set(name, value);
  return codes;
}

// Runs once for each environment that loads the addon, worker threads included, so each step must
// bear repeating within one process.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  try {
    StderrLogger::log(StderrLogger::INFO, "Initializing Orchardine native module");
    // Stays null if the loop cannot be had; start() then does nothing, since null is not the
    // default loop.
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    MainThreadTimer::start(loop);
    // Made for the first environment only; a later one shares its breakers.
    mixloom::installEnvironmentRecord<OrchardineRecord>(env);
    // The record must be installed before these can be called, because worker constructors go
    // through callContext(), which throws without it.
    const mixloom::NapiExport functions[] = {
        {"preLoadLibrary", PreLoadLibrary},
        {"reloadData", ReloadData},
        {"getAllTracks", GetAllTracks},
        {"getPlaylists", GetPlaylists},
        {"getPlaylistItems", GetPlaylistItems},
        {"searchByQuery", SearchByQuery},
        {"countAllTracks", CountAllTracks},
        {"getArtworkForLocation", GetArtworkForLocation},
        {"checkLibraryAccess", CheckLibraryAccess},
        {"heartbeat", Heartbeat},
    };
    mixloom::setExports(env, exports, functions);
    exports.Set("ErrorCodes", errorCodesObject(env));
    StderrLogger::log(StderrLogger::INFO, "Orchardine native module initialized successfully");
  } catch (const std::exception& e) {
    const std::string message = std::string("Failed to initialize Orchardine module: ") + e.what();
    StderrLogger::error(message);
    // Leaves a JavaScript exception pending, so loading the addon throws with this message instead
    // of a C++ exception crossing into the host.
    Napi::Error::New(env, message).ThrowAsJavaScriptException();
  }
  return exports;
}

}  // namespace

}  // namespace orchardine

MIXLOOM_REGISTER_ADDON(orchardine::Init)
