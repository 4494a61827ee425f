#pragma once
// How every catalogue query reports: its status values, their texts, the
// mapping of a reply code to a status, and the callback that carries it all.

#include <cstdint>

#include "dudovozi/json.h"
#include "dudovozi/request.h"

namespace dudovozi {

struct client;

namespace query {
enum status : int32_t {
    NotModified = -1,
    Success = 0,
    LoginRequired = 1,
    UpdatingUser = 2,
    CantConnect = 3,
    OutOfMemory = 4,
    DiskError = 5,
    BadRequest = 6,
    Unauthorized = 7,
    Forbidden = 8,
    NotFound = 9,
    HttpError = 10,
    Offline = 11,
};
}  // namespace query

// The text of an HttpError for a successful reply whose body is no JSON.
constexpr const char* kUnreadableReply = "The service's reply could not be read";

// The message text of a status, or null for those that have none.
const char* sendStatusToString(query::status status);

namespace util {
// HTTP status codes, or libcurl's result codes when the transfer failed.
query::status query_status(uint32_t code);
}  // namespace util

// Called on the thread that finished the work; every pointer argument is
// valid only during the call, and `result` is freed by the caller after it.
using queryCallback = void (*)(client* sdkClient, void* userData, request* answered, query::status status,
                               const char* text, json* result, const char* next, const char* previous,
                               int32_t numResults, int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount);

// What queued work keeps until it reports.
struct PartnerQueryCallback {
    ::dudovozi::client* client;
    queryCallback function;
    void* user_data;
};

constexpr request* kNullRequest = nullptr;
constexpr json* kNullJson = nullptr;
constexpr const char* kNullText = nullptr;

}  // namespace dudovozi
