#pragma once
// One HTTP/1.1 exchange on one libcurl easy handle, and the Response it ends
// in. Every failure, transport or HTTP, is carried by the Response; nothing
// here throws. A Request belongs to one worker thread and is never shared.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dudovozi/request.h"

namespace dudovozi {

struct Response {
    int32_t code = 0;     // HTTP status, or libcurl's result code (below 100) when the transfer failed
    std::string status;   // status::name(code)
    bool success = false; // 100 <= code < 400
    std::string body;     // empty for downloads: their bytes went to the progress function
    std::vector<std::string> headers;  // raw lines, line ends kept, every response of a redirect chain
    std::string url;      // effective URL after redirects
    int64_t time = 0;     // microseconds until the first byte arrived
};

namespace status {
// The fixed text of a transport or HTTP code, else its decimal digits.
std::string name(uint32_t code);
}  // namespace status

// Redirects followed per transfer; one more fails with kTooManyRedirects.
constexpr long kMaxRedirects = 5;
// The codes of a transfer that ended on a redirect it was not allowed to
// follow: a chain longer than kMaxRedirects (libcurl's own code), and a
// request carrying a credential sent towards another origin.
constexpr int32_t kTooManyRedirects = CURLE_TOO_MANY_REDIRECTS;
constexpr int32_t kForeignRedirect = CURLE_ABORTED_BY_CALLBACK;

// Scheme, host and port of a URL (the scheme's default port when none is
// given), in lower case; empty when the URL does not parse.
std::string url_origin(const std::string& url);

// Receives a download's bytes: (data, length, bytes so far including these,
// expected total or UINT64_MAX when unknown). Returning anything other than
// length aborts the transfer with code 23.
using ProgressFunction = std::function<size_t(char* data, size_t length, size_t downloaded, size_t total)>;

struct ProgressCallbackHandler {
    const std::atomic<bool>& stopFlag;
    uint64_t downloaded;
    uint64_t total;
    ProgressFunction progress;

    size_t callback(char* data, size_t length);
};

size_t write_to_string_callback(char* data, size_t size, size_t count, void* body);
size_t write_header_callback(char* data, size_t size, size_t count, void* headerLines);
size_t user_progress_callback(char* data, size_t size, size_t count, void* handler);

class Request {
public:
    // stopFlag is the networking layer's kill flag; while it is set a
    // transfer in progress is abandoned at its next chunk or progress tick.
    explicit Request(const std::atomic<bool>& stopFlag);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void set_default_values();
    void reset();
    void set_header(const char* line);
    void clear_headers();
    void timeout(std::chrono::milliseconds limit);
    void follow_redirects(bool follow);
    void be_verbose(bool verbose);
    // A request that carries a credential (a token, a grant's form) follows
    // redirects only within the origin it was sent to: one towards another
    // origin ends the transfer with kForeignRedirect before anything is sent
    // there.
    void keep_to_origin(bool keep);
    // The transfer runs on while the kill flag is set, for a grace of three
    // seconds at most, and is abandoned at once when `hardStop` is set.
    void finish_despite_kill(const std::atomic<bool>* hardStop);

    // Request bodies (JSON or form) are sent whole.
    Response get(request* req);
    Response post(request* req);
    Response patch(request* req);
    Response destroy(request* req);
    // A HEAD probe for the size, then a GET whose body streams to progress.
    Response download(request* req, const ProgressFunction& progress);

    double get_info_double(CURLINFO info);
    long get_info_long(CURLINFO info);
    std::string get_info_string(CURLINFO info);

    // The easy handle, for the transfer limits and TLS settings the worker applies.
    CURL* handle() const { return curl; }

    // Moves the collected body and header lines into the Response.
    Response create_response(CURLcode result);

private:
    void setBody(const std::string& text, const char* contentType);
    void collectInto(std::string& target);
    Response perform();
    void setUrl(const std::string& url);
    static int check_stop(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int check_origin(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);

    CURL* curl;
    const std::atomic<bool>& stopFlag;
    curl_slist* headerList = nullptr;
    std::vector<std::string> headerLines;
    std::string body;
    char errorBuffer[CURL_ERROR_SIZE];
    static constexpr std::chrono::milliseconds kKilledGrace{3000};
    const std::atomic<bool>* hardStop = nullptr;
    std::chrono::steady_clock::time_point killSeen{};
    bool keepToOrigin = false;
    std::string startOrigin;       // origin of the URL the transfer was sent to
    bool refusedRedirect = false;  // the last transfer was ended by check_origin
};

}  // namespace dudovozi
