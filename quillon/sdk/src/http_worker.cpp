/*
 * Carries one request through its life on a thread of its own. It first copies the shared headers
 * and settings into the curl wrapper, deciding whether the user's token may go along, then builds
 * the final URL, runs the transfer and hands the result to the completion callback. A 401 to the
 * token can be passed to a refresh handler instead. The last step reports the worker's number, so
 * that its owner can join it.
 */
#include "dudovozi/http_worker.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "dudovozi/config.h"
#include "dudovozi/logger.h"
#include "dudovozi/os_thread.h"

namespace dudovozi {

namespace {

// The client's "dudovozi" logger when one exists (loggers are made once per
// name), else one at the default level.
std::shared_ptr<ILogger> sdkLogger() { return LoggerFactory(Config()).getLogger("dudovozi"); }

}  // namespace

const char* const BASE_INDICATOR = "<@base>/";

// libcurl expects 0 from a debug callback; installing this one discards the trace instead of
// letting it go to stderr.
int silent_debug_callback(void*, curl_infotype, char*, size_t, void*) { return 0; }

std::pair<int, std::string> get_stripped_down_base_url(const std::string& baseUrl) {
    CURLU* url = curl_url();
    if (!url) return {CURLUE_OUT_OF_MEMORY, ""};
    std::pair<int, std::string> result{CURLUE_OK, ""};
    CURLUcode code = curl_url_set(url, CURLUPART_URL, baseUrl.c_str(), CURLU_GUESS_SCHEME);
    // Clears only the path, so a base with the path "/v2/" comes back as scheme, host and a single
    // "/".
    if (code == CURLUE_OK) code = curl_url_set(url, CURLUPART_PATH, nullptr, 0);
    char* text = nullptr;
    if (code == CURLUE_OK) code = curl_url_get(url, CURLUPART_URL, &text, 0);
    if (code == CURLUE_OK && text) {
        result.second = text;
    } else {
        // Success without text is turned into an error, so CURLUE_OK in the result means there is
        // a URL to use.
        result.first = code == CURLUE_OK ? CURLUE_OUT_OF_MEMORY : code;
    }
    curl_free(text);
    curl_url_cleanup(url);
    return result;
}

bool is_absolute_url(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool is_api_host(const std::string& url, const std::string& apiUrl) {
    const std::string origin = url_origin(url);
    // An unparsable URL counts as a foreign host. Without the empty check, two unparsable URLs
    // would compare as equal.
    return !origin.empty() && origin == url_origin(apiUrl);
}

bool is_analysed_path(const char* url) {
    return url && (strstr(url, "/catalog/") || strstr(url, "/curation/") || strstr(url, "/search/"));
}

// The new thread uses the other members at once. Members are initialised in the order the class
// declares them, so thread has to stay declared after them.
Worker::Worker(SyncData syncData, Headers& sharedHeaders, AsyncConfig settings, Command work,
               analytics::route_analytics* routeAnalytics, std::shared_ptr<UnauthorizedHandler> onUnauthorized)
    : sync(std::move(syncData)),
      http(*sync.killFlag),
      headers(sharedHeaders),
      config(std::move(settings)),
      command(std::move(work)),
      analytics(routeAnalytics),
      unauthorized(std::move(onUnauthorized)),
      thread(&Worker::run, this) {}

Worker::~Worker() {
    if (thread.joinable()) thread.join();
}

void Worker::run() {
    os::lower_current_thread_priority();
    os::name_current_thread("Dudovozi HTTP worker");
    init_request();
    handle_request();
    // Reported last and on every path, even when the outcome was dropped; otherwise the owner
    // would not know that this worker can be joined.
    sync.finished(sync.id);
}

void Worker::init_request() {
    {
        // Media hosts, and page links to hosts other than the API's, are not
        // the API: they never see the user's token.
        const std::string url = command.request && command.request->url ? command.request->url : "";
        // Foreign means a download, or an absolute URL whose origin differs from the API's. A
        // relative URL is not foreign, since it is later put behind the API's address.
        const bool foreign = command.kind == Download || (!config.api_url.empty() && is_absolute_url(url) &&
                                                          !is_api_host(url, config.api_url));
        // Other threads may change the shared headers while this worker starts, so the whole copy
        // is made under their lock.
        std::lock_guard<std::recursive_mutex> lock(headers.mutex);
        for (const auto& [name, value] : headers.lines) {
            if (name == "Authorization") {
                if (foreign) continue;
                carriedToken = true;
            }
            http.set_header((name + ":" + value).c_str());
        }
    }
    // A grant's form holds a code, a refresh token or a password.
    const bool credentialed = carriedToken || (command.request && command.request->formData);
    // A redirect could carry the token or the form to another host, so such requests stay on their
    // first origin. It is set here because handle_request later sets the URL.
    http.keep_to_origin(credentialed);
    if (command.request && command.request->answered_when_killed && sync.stoppedFlag)
        http.finish_despite_kill(sync.stoppedFlag);
    CURL* curl = http.handle();
    if (!curl) return;
    // The setting is in seconds and libcurl takes milliseconds: 30 becomes 30000.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout * 1000));
    if (config.low_speed_rate != 0) curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(config.low_speed_rate));
    if (config.low_speed_timeout != 0) curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.low_speed_timeout));
    if (!config.ca_bundle_path.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_bundle_path.c_str());
    if (config.verbose) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        if (config.debug) {
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, config.callback);
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, config.debug_data);
        }
    }
}

Response Worker::perform() {
    request* req = command.request.get();
    // The kind of command goes first: a download ignores the request's method.
    if (command.kind == Download) return http.download(req, command.progress);
    switch (req->method) {
        case request::GET: return http.get(req);
        case request::POST: return http.post(req);
        case request::PATCH: return http.patch(req);
        case request::DELETE: return http.destroy(req);
        default: return Response{};
    }
}

void Worker::handle_request() {
    request* req = command.request.get();
    if (!req) return;
    // The request's own headers are appended after the shared ones and do not replace them.
    for (const httpData* pair = req->headers; pair; pair = pair->next) {
        const std::string line = std::string(pair->name ? pair->name : "") + ":" + (pair->value ? pair->value : "");
        http.set_header(line.c_str());
    }

    Response response;
    bool composed = true;
    // Three forms of URL are handled here. With an API base whose path is "/v2", the indicator
    // followed by "login" goes to "/login" on that host, "/users" goes to "/v2/users", and an
    // absolute URL is left alone. The base and a plain path are joined as they are, with no slash
    // added.
    if (command.kind != Download && !config.api_url.empty()) {
        callerUrl = req->url ? req->url : "";
        std::string url;
        const size_t indicatorLength = strlen(BASE_INDICATOR);
        if (callerUrl.compare(0, indicatorLength, BASE_INDICATOR) == 0) {
            const auto [code, base] = get_stripped_down_base_url(config.api_url);
            if (code != CURLUE_OK) {
                composed = false;
                // The same number as curl's code for a malformed URL. Nothing is sent, but the
                // caller still gets this answer through complete.
                response.code = 3;
                response.status = "Invalid base url.";
            }
            // The stripped base ends in '/', as does the indicator it replaces.
            url = base + callerUrl.substr(indicatorLength);
        } else if (is_absolute_url(callerUrl)) {
            // A page link of a service that names its host (a search served
            // beside the API, say) is already the whole URL.
            url = callerUrl;
        } else {
            url = config.api_url + callerUrl;
        }
        if (composed) {
            req->setURL(url.c_str());
            urlReplaced = true;
        }
    }
    if (composed) {
        response = perform();
        // Only a GET answered with exactly 200 is fed to analytics, under the URL as the caller
        // wrote it and not the composed one.
        if (analytics && command.kind == Send && req->method == request::GET && response.code == 200) {
            analytics->add_route_event(analytics::raw_data{urlReplaced ? callerUrl : std::string(req->url ? req->url : ""),
                                                           response.body});
        }
    }
    complete(response);
}

void Worker::complete(Response& response) {
    request* req = command.request.get();
    // A request dropped by a kill leaves without calling back, unless it asked to be answered
    // regardless.
    if (sync.killFlag->load() && !req->answered_when_killed) return;
    // Goes before the callbacks, so that they, and a handler that sends the request again, see the
    // caller's URL and not the composed one.
    if (urlReplaced) req->setURL(callerUrl.c_str());
    req->reply_code = response.code;
    if (!command.done) return;
    // A 401 to the user's token is the token's expiry: the handler may keep
    // the request to send it once more after a refresh, and answers it then.
    if (response.code == 401 && carriedToken && !req->handles_unauthorized && !req->refreshed && unauthorized &&
        *unauthorized) {
        try {
            // True means the handler has taken over the answer, so done must not be called here.
            // False, or an exception, lets the 401 go to the caller as usual.
            if ((*unauthorized)(*req, response, command.done)) return;
        } catch (const std::exception& error) {
            (*sdkLogger())->error("Token refresh behind a 401 failed to start: {}", error.what());
        }
        // The callback was handed to the handler above, so it is checked again before it is
        // called.
        if (!command.done) return;
    }
    // An exception leaving this thread would end the process. The log line cuts the URL at '?', so
    // "/search/?q=a" is logged as "/search/" without the query values.
    try {
        command.done(req, response);
    } catch (const std::exception& error) {
        // A faulty callback must not take the whole process down with it.
        const std::string path = req->url ? std::string(req->url).substr(0, std::string(req->url).find('?')) : "";
        (*sdkLogger())->error("HTTP completion callback for {} threw: {}", path, error.what());
    } catch (...) {
        (*sdkLogger())->error("HTTP completion callback threw a non-standard exception");
    }
}

}  // namespace dudovozi
