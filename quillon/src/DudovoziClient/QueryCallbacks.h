#pragma once
// The records through which the SDK's query and guest-mode callbacks hand a
// result to one waiting worker, and the two callbacks themselves.
//
// A record is shared: the worker holds one reference and the SDK's user data
// another (a heap-held QueryCallbackHandle), which the callback drops after
// its report. So a worker that stopped waiting leaves a record the SDK can
// still report into.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "dudovozi/client.h"
#include "dudovozi/guest_client.h"
#include "dudovozi/http_request.h"
#include "dudovozi/query.h"

struct QueryCallbackData {
  std::condition_variable cv;
  std::mutex mutex;
  bool done = false;
  int32_t status = 0;
  std::unique_ptr<nlohmann::json> result;
  std::string message;
  std::string next;
  std::string previous;
  int32_t numResults = 0;
  int32_t numResultsOnPage = 0;
  int32_t pageIndex = 0;
  int32_t pageCount = 0;

  // Waits until the report arrived or `bound` passed; true when done.
  template <typename Duration>
  bool waitFor(Duration bound) {
    std::unique_lock<std::mutex> hold(mutex);
    return cv.wait_for(hold, bound, [this] { return done; });
  }
};

// The user data handed to the SDK for one query: new'd by the worker,
// deleted by dudovozi_query_callback after it reported (or by the worker when
// no query was started).
using QueryCallbackHandle = std::shared_ptr<QueryCallbackData>;

// The message a failed query rejects with: its cause ("Client is Offline",
// "Invalid page.", the reply's status such as "502 Bad Gateway", the SDK's
// fixed texts), never the body of an error reply.
std::string queryFailureMessage(dudovozi::query::status status, const char* text, const dudovozi::request* answered);

void dudovozi_query_callback(dudovozi::client* client, void* userData, dudovozi::request* answered,
                             dudovozi::query::status status, const char* text, dudovozi::json* result,
                             const char* next, const char* previous, int32_t numResults, int32_t numResultsOnPage,
                             int32_t pageIndex, int32_t pageCount);

struct GuestClientCallbackData {
  std::condition_variable cv;
  std::mutex mutex;
  bool done = false;
  dudovozi::guest_client::Status status = dudovozi::guest_client::Success;
  std::string message;
};

// userData is a GuestClientCallbackData. The SDK reports before
// enableGuestMode returns, so the record may live on the caller's stack.
void dudovozi_guest_client_callback(dudovozi::guest_client::Status status, const char* message, void* userData);

// The SDK's JSON as nlohmann-json, or nothing when its text does not parse
// (for example a reply string that is not valid UTF-8). Never throws.
std::unique_ptr<nlohmann::json> toNlohmannJson(const dudovozi::json& tree);
