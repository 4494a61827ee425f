#pragma once
// One HTTP request on a thread of its own: the worker sets up its Request
// with the shared default headers and transfer limits, expands the API path
// against the base URL, performs the exchange and reports to the caller on
// its own thread. Workers are made and reaped by the AsyncManager.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dudovozi/http_request.h"
#include "dudovozi/request.h"
#include "dudovozi/route_analytics.h"

namespace dudovozi {

using DebugCallback = int (*)(void* handle, curl_infotype kind, char* data, size_t size, void* userData);

// A libcurl debug callback that does nothing.
int silent_debug_callback(void* handle, curl_infotype kind, char* data, size_t size, void* userData);

struct AsyncConfig {
    std::string api_url;         // prefixed to every API path; empty sends URLs as they stand
    std::string ca_bundle_path;  // trusted certificates; empty for the system's
    uint64_t timeout = 0;        // whole transfer, seconds (0: no limit)
    uint64_t low_speed_rate = 0;     // bytes per second; 0: none
    uint64_t low_speed_timeout = 0;  // seconds below the rate before failing; 0: none
    bool verbose = false;
    bool debug = false;
    void* debug_data = nullptr;
    DebugCallback callback = silent_debug_callback;
};

// Default header lines of every request, by name in byte order. A line on the
// wire is name ':' value, the value exactly as stored (a leading blank kept).
struct Headers {
    std::recursive_mutex mutex;
    std::map<std::string, std::string> lines;
};

using CompletionCallback = std::function<void(request*, Response&)>;

// Offered a request that carried the user's token and was answered 401
// (once per request: never one marked refreshed or handles_unauthorized).
// True when it took the completion over, to call it later itself; false
// leaves the completion with the worker, which calls it with the 401.
using UnauthorizedHandler = std::function<bool(request& answered, Response& reply, CompletionCallback& done)>;

// "<@base>/": an API path below the API host's root instead of the base path.
extern const char* const BASE_INDICATOR;

// The base URL with its path removed (a missing scheme guessed): libcurl's
// URL result code and the text, or the code and "" when parsing fails.
std::pair<int, std::string> get_stripped_down_base_url(const std::string& baseUrl);

// Whether a request URL names its own scheme and host ("https://host/...");
// such a URL is requested as it stands, anything else is a path below the
// API base (or, with BASE_INDICATOR, below the API host's root).
bool is_absolute_url(const std::string& url);
// Whether an absolute URL is on the API base's scheme, host and port (host
// and scheme in any case, a missing port the scheme's default): only those
// requests carry the Authorization header.
bool is_api_host(const std::string& url, const std::string& apiUrl);

// Whether the analytics see this request's reply: only catalogue, curation
// and search paths are analysed.
bool is_analysed_path(const char* url);

class Worker {
public:
    enum Kind : int32_t { Send = 0, Download = 1 };

    struct Command {
        int32_t kind = Send;
        std::unique_ptr<dudovozi::request> request;
        ProgressFunction progress;  // downloads only
        CompletionCallback done;    // may be empty
    };

    struct SyncData {
        int32_t id;                        // never 0
        std::function<void(int)> finished;  // reports the id to the manager
        const std::atomic<bool>* killFlag;
        // Set when the manager ends: stops even the requests that finish
        // despite the kill flag. May be null.
        const std::atomic<bool>* stoppedFlag = nullptr;
    };

    // The thread starts at once. The config is a copy, taken under the
    // manager's lock, so later setting changes never race a running transfer.
    Worker(SyncData sync, Headers& headers, AsyncConfig config, Command command,
           analytics::route_analytics* analytics, std::shared_ptr<UnauthorizedHandler> unauthorized = nullptr);
    // Joins the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int32_t id() const { return sync.id; }

private:
    void run();
    void init_request();
    void handle_request();
    Response perform();
    // The one place a finished exchange is either reported or dropped; the
    // caller hears of it at most once, and never while the kill flag is set.
    void complete(Response& response);

    SyncData sync;
    Request http;
    Headers& headers;
    AsyncConfig config;
    Command command;
    analytics::route_analytics* analytics;
    std::shared_ptr<UnauthorizedHandler> unauthorized;
    bool carriedToken = false;  // the Authorization header went with this request
    std::string callerUrl;  // the request's URL text as given, while the composed one is in use
    bool urlReplaced = false;
    std::thread thread;
};

}  // namespace dudovozi
