#include "QueryCallbacks.h"

#include <chrono>
#include <cstdlib>
#include <thread>

std::unique_ptr<nlohmann::json> toNlohmannJson(const dudovozi::json& tree) {
  char* text = tree.print(true);
  if (text == nullptr) return nullptr;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  std::free(text);
  if (value.is_discarded()) return nullptr;
  return std::make_unique<nlohmann::json>(std::move(value));
}

namespace {

bool isHttpFailure(dudovozi::query::status status) {
  switch (status) {
    case dudovozi::query::BadRequest:
    case dudovozi::query::Unauthorized:
    case dudovozi::query::Forbidden:
    case dudovozi::query::NotFound:
    case dudovozi::query::HttpError: return true;
    default: return false;
  }
}

}  // namespace

std::string queryFailureMessage(dudovozi::query::status status, const char* text, const dudovozi::request* answered) {
  const std::string given = text ? text : "";
  // A page past the last one: the service says so in its reply.
  if (given.find("Invalid page.") != std::string::npos) return "Invalid page.";
  if (status == dudovozi::query::Offline) return "Client is Offline";
  if (isHttpFailure(status)) {
    // The reply's body is the service's (or a proxy's) page, no message:
    // the status it came with names the cause.
    const int32_t code = answered ? answered->reply_code : 0;
    if (code >= 400) return std::to_string(code) + " " + dudovozi::status::name(static_cast<uint32_t>(code));
    if (given == dudovozi::kUnreadableReply) return given;
    if (const char* fixed = dudovozi::sendStatusToString(status)) return fixed;
    return status == dudovozi::query::BadRequest ? "400 Bad Request" : "HTTP error from the service";
  }
  if (!given.empty()) return given;
  if (const char* fixed = dudovozi::sendStatusToString(status)) return fixed;
  return "The query failed (status " + std::to_string(static_cast<int>(status)) + ")";
}

void dudovozi_query_callback(dudovozi::client*, void* userData, dudovozi::request* answered, dudovozi::query::status status,
                             const char* text, dudovozi::json* result, const char* next, const char* previous,
                             int32_t numResults, int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (userData == nullptr) return;
  std::unique_ptr<QueryCallbackHandle> handle(static_cast<QueryCallbackHandle*>(userData));
  QueryCallbackData& data = **handle;
  // Runs on an SDK thread: nothing may escape from here.
  try {
    std::lock_guard<std::mutex> hold(data.mutex);
    data.status = status;
    // A page from the SDK's page cache comes as NotModified with the whole
    // cached page (its text is the page's JSON): it is kept as a fresh page
    // is, with the page's results as the result.
    const bool cached = status == dudovozi::query::NotModified;
    if (status != dudovozi::query::Success && !cached) {
      data.message = queryFailureMessage(status, text, answered);
    } else {
      if (cached && result != nullptr) {
        if (dudovozi::json* results = result->atKey("results")) result = results;
      }
      if (result != nullptr) {
        data.result = toNlohmannJson(*result);
        if (!data.result) {
          data.status = dudovozi::query::HttpError;
          data.message = dudovozi::kUnreadableReply;
        }
      }
      data.next = next ? next : "";
      data.previous = previous ? previous : "";
      data.numResults = numResults;
      data.numResultsOnPage = numResultsOnPage;
      data.pageIndex = pageIndex;
      data.pageCount = pageCount;
    }
    data.done = true;
    data.cv.notify_one();
  } catch (...) {
    std::lock_guard<std::mutex> hold(data.mutex);
    data.status = dudovozi::query::OutOfMemory;
    data.result.reset();
    data.message = "Out of memory while reading the service's reply";
    data.done = true;
    data.cv.notify_one();
  }
}

void dudovozi_guest_client_callback(dudovozi::guest_client::Status status, const char* message, void* userData) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (userData == nullptr) return;
  GuestClientCallbackData& data = *static_cast<GuestClientCallbackData*>(userData);
  std::lock_guard<std::mutex> hold(data.mutex);
  data.message = message ? message : "";
  data.status = status;
  data.done = true;
  data.cv.notify_one();
}
