/*
 * Sends embeddings and metadata as one multipart POST and turns the JSON answer into segments and
 * labels. Received bytes pass through WriteCallback into a size-limited ReplyBuffer, and
 * readPhraseReply sees them only after the size, transfer and status checks have passed.
 * CurlSession owns the libcurl objects, so each early throw still releases them. postPhraseRequest
 * starts only steps of the "ServerInterference" timer, which the caller must have started.
 */
#include "PhraseRequest.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "HierarchicalTimer.h"
#include "Logger.h"
#include "Messages.h"

namespace {

using json = nlohmann::json;

constexpr size_t kLoggedReplyChars = 1024;

// The limit must be set before the transfer, since the initial 0 refuses the first byte. The body
// never grows beyond the limit, which keeps the subtraction in WriteCallback from wrapping.
struct ReplyBuffer {
  std::string body;
  size_t limit = 0;
  bool overflowed = false;
};

// Returning less than offered makes libcurl end the transfer with
// CURLE_WRITE_ERROR; that is how an oversized reply is cut off.
size_t WriteCallback(char* data, size_t size, size_t count, void* userData) {
  auto* reply = static_cast<ReplyBuffer*>(userData);
  const size_t bytes = size * count;
  // Compares with the room left, so no sum can overflow. With a limit of 16777216 and 16777000
  // bytes stored, a chunk of 216 bytes still fits and one of 217 ends the transfer.
  if (bytes > reply->limit - reply->body.size()) {
    reply->overflowed = true;
    return 0;
  }
  reply->body.append(data, bytes);
  return bytes;
}

// Keeps log lines short but tells the full size: a text of 3000 bytes becomes its first 1024 bytes
// followed by "... (3000 bytes)".
std::string shortened(const std::string& text) {
  if (text.size() <= kLoggedReplyChars) return text;
  return text.substr(0, kLoggedReplyChars) + "... (" + std::to_string(text.size()) + " bytes)";
}

// libcurl's global state lives exactly as long as one request.
struct CurlSession {
  CurlSession() { curl_global_init(CURL_GLOBAL_ALL); }
  // The null checks cover a session that failed half-way through its setup. The global clean-up
  // comes last because no other libcurl call may follow it.
  ~CurlSession() {
    if (headers) curl_slist_free_all(headers);
    if (mime) curl_mime_free(mime);
    if (handle) curl_easy_cleanup(handle);
    curl_global_cleanup();
  }
  // A copy would free the same handle, form and header list a second time.
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  CURL* handle = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
};

// Throws std::runtime_error, which the handlers for json::exception in readPhraseReply do not
// catch, so the prefix is added only once.
[[noreturn]] void replyFailure(const std::string& reason) {
  throw std::runtime_error(pulsewright::texts::kReplyUnreadable + reason);
}

}  // namespace

// The limits are worked out on the first call and kept, so later changes of the variable have no
// effect. A value of 2000 gives 2000 ms in total and 2 s of silence; 900000 raises the total but
// leaves the silence limit at 300 s.
const RequestLimits& requestLimits() {
  static const RequestLimits limits = [] {
    RequestLimits chosen;
    if (const char* text = std::getenv("PULSEWRIGHT_REQUEST_TIMEOUT_MS")) {
      char* end = nullptr;
      const long value = std::strtol(text, &end, 10);
      // Text without digits, with trailing characters such as "5000ms", or with a value of zero or
      // less leaves the defaults in place.
      if (end != text && *end == '\0' && value > 0) {
        chosen.totalMilliseconds = value;
        // 500 / 1000 is 0, which libcurl would take as no silence limit, hence the minimum of 1.
        chosen.lowSpeedSeconds = std::min(chosen.lowSpeedSeconds, std::max(1L, value / 1000));
      }
    }
    return chosen;
  }();
  return limits;
}

std::string phraseMetadata(const std::vector<float>& beatTimes, int32_t numFrames, int32_t dimSize,
                           uint64_t durationSeconds) {
  json metadata;
  metadata["num_frames"] = numFrames;
  metadata["dim_size"] = dimSize;
  // Set explicitly so that an empty beat list is written as [] and not as null.
  metadata["beat_times"] = json::array();
  for (float time : beatTimes) metadata["beat_times"].push_back(static_cast<double>(time));
  metadata["duration"] = durationSeconds;
  return metadata.dump();
}

// Checks the type of each element before converting it, so that a wrong reply is reported with the
// name of the offending member.
PhraseReply readPhraseReply(const std::string& body) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& error) {
    replyFailure(error.what());
  }
  PhraseReply reply;
  if (document.is_null()) {
    Logger::info("Music structure analysis completed:");
    Logger::info("  Number of segments:", 0);
    Logger::info("  Number of labels:", 0);
    return reply;
  }
  if (!document.is_object()) replyFailure("the reply is a JSON " + std::string(document.type_name()) + ", not an object");
  // Stands in for a missing or null member. Iterating over a null value runs zero times, and the
  // object outlives the references that the lambda returns to it.
  const json none;
  const auto member = [&](const char* key) -> const json& {
    const auto found = document.find(key);
    if (found == document.end() || found->is_null()) return none;
    if (!found->is_array()) replyFailure(std::string(key) + " is a " + found->type_name() + ", not an array");
    return *found;
  };
  const json& indices = member("est_idxs");
  const json& labels = member("est_labels");
  try {
    for (const json& index : indices) {
      // Booleans are accepted too and become 1.0 or 0.0.
      if (!index.is_number() && !index.is_boolean()) {
        replyFailure("est_idxs holds a " + std::string(index.type_name()) + " where a number belongs");
      }
      reply.segments.push_back(index.get<float>());
    }
    for (const json& label : labels) {
      if (label.is_null()) {
        // A null label still takes its place in the list, so the labels after it stay beside their
        // own segments.
        reply.labels.emplace_back();
      } else if (label.is_string()) {
        reply.labels.push_back(label.get<std::string>());
      } else {
        replyFailure("est_labels holds a " + std::string(label.type_name()) + " where a string belongs");
      }
    }
  } catch (const json::exception& error) {
    replyFailure(error.what());
  }
  Logger::info("Music structure analysis completed:");
  Logger::info("  Number of segments:", reply.segments.size());
  Logger::info("  Number of labels:", reply.labels.size());
  // Labels the endpoint left out stand as empty strings beside their segment.
  if (reply.labels.size() < reply.segments.size()) reply.labels.resize(reply.segments.size());
  for (size_t i = 0; i < reply.segments.size(); ++i) {
    Logger::info("  Segment", i, ":", indices[i].dump(), "-", json(reply.labels[i]).dump());
  }
  return reply;
}

// Cuts query and fragment first, so that a slash or @ inside them cannot be taken for part of the
// host. For example, "user:pw@host/a?b" becomes "host/a".
std::string urlForLog(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  const size_t schemeEnd = shown.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t authorityEnd = std::min(shown.find('/', authorityStart), shown.size());
  // Searching backwards from the end of the host part finds its last @, so a password that itself
  // contains one is removed whole, and an @ in the path is left alone.
  const size_t at = shown.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= authorityStart) shown.erase(authorityStart, at + 1 - authorityStart);
  return shown;
}

PhraseReply postPhraseRequest(const std::string& url, const std::vector<float>& embeddings,
                              const std::string& metadata, const RequestLimits& limits) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  CurlSession curl;
  curl.handle = curl_easy_init();
  if (!curl.handle) {
    Logger::error(pulsewright::texts::kCurlInitFailed);
    throw std::runtime_error(pulsewright::texts::kCurlInitFailed);
  }
  curl_easy_setopt(curl.handle, CURLOPT_URL, url.c_str());
  curl.mime = curl_mime_init(curl.handle);

  timer.startStep("ServerInterference", "PrepareData");
  const size_t embeddingBytes = embeddings.size() * sizeof(float);
  curl_mimepart* part = curl_mime_addpart(curl.mime);
  curl_mime_name(part, "embeddings");
  curl_mime_filename(part, "embeddings.bin");
  curl_mime_type(part, "application/octet-stream");
  // The length is passed explicitly because the floats contain zero bytes. libcurl copies the
  // data, so the block exists twice until the session ends.
  curl_mime_data(part, reinterpret_cast<const char*>(embeddings.data()), embeddingBytes);
  part = curl_mime_addpart(curl.mime);
  curl_mime_name(part, "metadata");
  curl_mime_type(part, "application/json");
  curl_mime_data(part, metadata.data(), metadata.size());
  Logger::info("Prepared", embeddingBytes + metadata.size(), "bytes of data to send to", urlForLog(url));
  timer.endStep("ServerInterference", "PrepareData");

  ReplyBuffer reply;
  reply.limit = limits.maxReplyBytes;
  curl_easy_setopt(curl.handle, CURLOPT_MIMEPOST, curl.mime);
  // libcurl does not copy this list; it must live until the transfer is over, and the session
  // frees it.
  curl.headers = curl_slist_append(nullptr, "ngrok-skip-browser-warning: true");
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  // Together with the next option: fewer than 1 byte per second for lowSpeedSeconds aborts the
  // transfer.
  curl_easy_setopt(curl.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, limits.totalMilliseconds);
  // A worker-pool thread must not take signals for libcurl's time-outs.
  curl_easy_setopt(curl.handle, CURLOPT_NOSIGNAL, 1L);
  const auto start = std::chrono::steady_clock::now();

  timer.startStep("ServerInterference", "APIRequest");
  Logger::info("Sending request to API...");
  const CURLcode result = curl_easy_perform(curl.handle);
  // Tested before the result code, because a reply cut off for its size also ends in a write error
  // and would otherwise be reported as a general transfer failure.
  if (reply.overflowed) {
    const std::string text = pulsewright::texts::replyTooLarge(limits.maxReplyBytes);
    Logger::error(text);
    throw std::runtime_error(text);
  }
  if (result != CURLE_OK) {
    Logger::error("curl_easy_perform() failed:", curl_easy_strerror(result));
    throw std::runtime_error(std::string(pulsewright::texts::kCurlPerformFailed) + curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 is accepted. Redirects are not followed, so they fail here as well. The body goes to
  // the log in shortened form, while the exception carries just the status.
  if (status != 200) {
    Logger::error("API request failed with status", status, ":", shortened(reply.body));
    throw std::runtime_error(pulsewright::texts::kStatusFailed + std::to_string(status));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Logger::info("API response received in", static_cast<int64_t>(elapsed.count()), "ms, length:", reply.body.size(),
               "bytes");
  timer.endStep("ServerInterference", "APIRequest");

  timer.startStep("ServerInterference", "ProcessResponse");
  PhraseReply read;
  try {
    read = readPhraseReply(reply.body);
  } catch (const std::exception& error) {
    Logger::error("Failed to process music structure:", error.what(), "reply:", shortened(reply.body));
    throw;
  }
  timer.endStep("ServerInterference", "ProcessResponse");
  return read;
}
