/*
 * Wraps one libcurl easy handle and turns each transfer into a Response. A request method sets the
 * URL, body and receiving callbacks, then runs the transfer, and the curl result or HTTP status is
 * folded into a single code. While it runs, libcurl calls back into the object to ask whether to
 * stop and whether the next origin is allowed. Origin keeping must be chosen before the URL is
 * set, since the starting origin is recorded at that moment.
 */
#include "dudovozi/http_request.h"

#include <cctype>
#include <limits>
#include <map>

namespace dudovozi {
namespace {

constexpr size_t kReservedHeaderLines = 10;

}  // namespace

namespace status {

// Curl results and HTTP statuses share one table, because Response::code holds either. 23 reads
// "Cancelled" since create_response reports a stopped transfer under that number. A code not in
// the table comes back as its digits, so 418 gives "418".
std::string name(uint32_t code) {
    static const std::map<uint32_t, const char*> names = {
        {2, "Failed HTTP init"},
        {3, "Malformed URL"},
        {5, "Can't resolve proxy"},
        {6, "Can't resolve host"},
        {7, "Can't connect"},
        {23, "Cancelled"},
        {28, "Timeout"},
        {kForeignRedirect, "Redirect to another origin refused"},
        {kTooManyRedirects, "Too many redirects"},
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    const auto found = names.find(code);
    return found != names.end() ? found->second : std::to_string(code);
}

}  // namespace status

// Reduces a URL to lower-case scheme, host and port, for comparing two of them. The default port
// is written out, so an https URL with port 443 and one without a port give the same text, while
// http and https on one host differ. A URL that cannot be parsed gives an empty string, which
// callers must not take for an origin.
std::string url_origin(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return {};
    std::string origin;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK) {
        // All three start as null so that they can be freed below even when an earlier lookup
        // failed and the later ones never ran.
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(url);
    return origin;
}

// libcurl treats a return value other than the number of bytes it offered as a write error, so the
// full length is returned.
size_t write_to_string_callback(char* data, size_t size, size_t count, void* body) {
    const size_t length = size * count;
    static_cast<std::string*>(body)->append(data, length);
    return length;
}

// libcurl calls this once per header line, not zero-terminated, hence the explicit length. Lines
// of redirect replies on the way arrive here too, ahead of those of the final reply.
size_t write_header_callback(char* data, size_t size, size_t count, void* headerLines) {
    const size_t length = size * count;
    static_cast<std::vector<std::string>*>(headerLines)->emplace_back(data, length);
    return length;
}

// Returning 0 for a chunk makes libcurl end the transfer with a write error, which is how a raised
// stop flag or a missing progress function cancels a download. The count passed on already
// includes the current chunk: chunks of 1000 and 500 bytes are reported as 1000 and 1500.
size_t ProgressCallbackHandler::callback(char* data, size_t length) {
    if (stopFlag.load()) return 0;
    downloaded += length;
    if (!progress) return 0;
    return progress(data, length, static_cast<size_t>(downloaded), static_cast<size_t>(total));
}

size_t user_progress_callback(char* data, size_t size, size_t count, void* handler) {
    return static_cast<ProgressCallbackHandler*>(handler)->callback(data, size * count);
}

// The flag is kept by reference and read during transfers, so it has to outlive the request. The
// handle may be null if libcurl could not create one; the request methods then answer with
// CURLE_FAILED_INIT.
Request::Request(const std::atomic<bool>& flag) : curl(curl_easy_init()), stopFlag(flag) {
    errorBuffer[0] = '\0';
    headerLines.reserve(kReservedHeaderLines);
    set_default_values();
}

Request::~Request() {
    curl_slist_free_all(headerList);
    if (curl) curl_easy_cleanup(curl);
}

// Shared by the constructor and reset, because curl_easy_reset wipes the options set here, the
// stop and origin callbacks among them.
void Request::set_default_values() {
    headerLines.clear();
    errorBuffer[0] = '\0';
    if (!curl) return;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // 2 demands that the certificate matches the host name; the next option demands that its chain
    // is verified. Each checks something the other does not.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // libcurl follows any number of redirects by default: a loop would be a
    // request storm.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Called before every request of a transfer, the redirected ones
    // included, once the connection is up and before a byte is sent.
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Request::check_origin);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Worker threads must never be interrupted by a resolver's alarm signal.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl calls the transfer callback only while progress reporting is on, so without this 0
    // check_stop would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Request::check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

void Request::reset() {
    // Goes before freeing the header list, since the handle keeps a pointer to that list until its
    // options are cleared.
    if (curl) curl_easy_reset(curl);
    curl_slist_free_all(headerList);
    headerList = nullptr;
    set_default_values();
}

void Request::set_header(const char* line) {
    // The append copies the line, so the caller's text may be temporary. On failure it returns
    // null and leaves the old list valid, so the line is dropped and the earlier ones are kept.
    curl_slist* grown = curl_slist_append(headerList, line);
    if (!grown) return;
    headerList = grown;
    // Set again after each append, as the first one creates the list head that libcurl must point
    // to.
    if (curl) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
}

void Request::clear_headers() {
    // Detached before it is freed, so the handle never points to released memory.
    if (curl) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList);
    headerList = nullptr;
}

// Limits a single transfer from start to end; libcurl takes 0 as no limit.
void Request::timeout(std::chrono::milliseconds limit) {
    if (curl) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

void Request::follow_redirects(bool follow) {
    if (curl) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
}

void Request::be_verbose(bool verbose) {
    if (curl) curl_easy_setopt(curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

// A set kill flag abandons any transfer at its next progress tick, so that
// tearing the networking layer down never waits for a slow or silent server.
int Request::check_stop(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* request = static_cast<Request*>(self);
    if (!request->stopFlag.load()) return 0;
    if (!request->hardStop || request->hardStop->load()) return 1;
    // One that finishes despite the flag still gets only a short grace: the
    // client's end waits for it.
    const auto now = std::chrono::steady_clock::now();
    // A default time point means the flag has not been seen yet. The grace thus counts from the
    // first tick that notices the flag, not from the start of the transfer.
    if (request->killSeen == std::chrono::steady_clock::time_point{}) request->killSeen = now;
    return now - request->killSeen > kKilledGrace ? 1 : 0;
}

// Has to be called before setUrl, which records the starting origin only when this is on.
void Request::keep_to_origin(bool keep) { keepToOrigin = keep; }

// The flag is read at progress ticks, so it must stay alive as long as transfers run.
void Request::finish_despite_kill(const std::atomic<bool>* stop) { hardStop = stop; }

void Request::setUrl(const std::string& url) {
    startOrigin = keepToOrigin ? url_origin(url) : std::string();
    // libcurl copies the string, so url may be a temporary.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
}

// Compares the origin of the coming request with the one recorded by setUrl. A redirect to another
// path on the same host passes; one to another host, port or scheme is refused before its headers
// are sent.
int Request::check_origin(void* self, char*, char*, int, int) {
    auto* request = static_cast<Request*>(self);
    if (!request->keepToOrigin) return CURL_PREREQFUNC_OK;
    // The text behind this pointer belongs to libcurl and must not be freed here.
    char* effective = nullptr;
    curl_easy_getinfo(request->curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The URL this request is about to go to: the first one, or where the
    // last reply redirected.
    if (effective && url_origin(effective) == request->startOrigin) return CURL_PREREQFUNC_OK;
    // libcurl reports this abort with the same code as a stop from check_stop; the flag lets
    // create_response tell them apart.
    request->refusedRedirect = true;
    return CURL_PREREQFUNC_ABORT;
}

// libcurl keeps the address of target and appends to it during the transfer, so it must live until
// perform returns.
void Request::collectInto(std::string& target) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerLines);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
}

void Request::setBody(const std::string& text, const char* contentType) {
    // The size goes first: libcurl copies exactly that many bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    // Copies the text, so callers can pass temporaries, and turns the request into a POST. patch
    // and destroy therefore set their own method word, which takes precedence.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, text.c_str());
    if (contentType) set_header(contentType);
}

Response Request::perform() {
    errorBuffer[0] = '\0';
    // Cleared for each transfer, so that an earlier refusal does not colour the outcome of this
    // one.
    refusedRedirect = false;
    body.clear();
    return create_response(curl_easy_perform(curl));
}

Response Request::get(request* req) {
    if (!curl) return create_response(CURLE_FAILED_INIT);
    const std::string url = req->data ? url_encode(req->url, req->data) : std::string(req->url ? req->url : "");
    setUrl(url);
    collectInto(body);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    return perform();
}

// Only the first source present is used, in the order data, postJSON, customJSON, formData. A
// request with both postJSON and formData sends the JSON and ignores the form.
Response Request::post(request* req) {
    if (!curl) return create_response(CURLE_FAILED_INIT);
    const std::string plainUrl = req->url ? req->url : "";
    if (req->data) {
        // The pairs travel in the query string; the body stays empty.
        const std::string url = url_encode(req->url, req->data);
        setUrl(url);
        setBody("", nullptr);
    } else if (req->postJSON) {
        setUrl(plainUrl);
        setBody(req->postJSON, "Content-Type: application/json");
    } else if (req->customJSON) {
        setUrl(plainUrl);
        setBody(req->customJSON, "Content-Type: application/json");
    } else if (req->formData) {
        setUrl(plainUrl);
        setBody(data_url_encode(req->formData), "Content-Type: application/x-www-form-urlencoded");
    } else {
        setUrl(plainUrl);
        setBody("", nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    collectInto(body);
    return perform();
}

Response Request::patch(request* req) {
    if (!curl) return create_response(CURLE_FAILED_INIT);
    // Replaces only the method word; the body, if there is one, still goes out the way a POST body
    // does.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    if (req->customJSON) setBody(req->customJSON, "Content-Type: application/json");
    setUrl(req->url ? req->url : "");
    collectInto(body);
    return perform();
}

Response Request::destroy(request* req) {
    if (!curl) return create_response(CURLE_FAILED_INIT);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    // Query pairs win over a JSON body: when data is set, customJSON is not sent.
    if (req->data) {
        setUrl(url_encode(req->url, req->data));
    } else {
        setUrl(req->url ? req->url : "");
        if (req->customJSON) setBody(req->customJSON, "Content-Type: application/json");
    }
    collectInto(body);
    return perform();
}

// Makes two transfers on one handle: a HEAD request to learn the size, then a GET whose chunks go
// to the progress function. The returned body therefore stays empty. The timeout applies to each
// transfer separately.
Response Request::download(request* req, const ProgressFunction& progress) {
    if (!curl) return create_response(CURLE_FAILED_INIT);
    setUrl(req->url ? req->url : "");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // A HEAD reply has no body; anything a server sends anyway is dropped.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    errorBuffer[0] = '\0';
    refusedRedirect = false;
    const CURLcode probe = curl_easy_perform(curl);
    // A failed transfer ends the download here, but an HTTP refusal of the probe does not: the GET
    // is still tried, since some servers reject HEAD only.
    if (probe != CURLE_OK) return create_response(probe);

    // Only a successful probe tells the size: the length of a refusal (405,
    // 403, ...) is that of its error page, and taking it would make every
    // progress report of the body lie about the total.
    long probeCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &probeCode);
    // -1 stands for an unknown size, which is also what libcurl reports when the reply names none.
    curl_off_t length = -1;
    if (probeCode >= 200 && probeCode < 300) curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Lives on the stack, which is enough because perform returns only after the last chunk. A
    // successful probe with length 5000 gives a total of 5000; a 405 gives the largest uint64_t
    // value, meaning unknown.
    ProgressCallbackHandler handler{stopFlag, 0,
                                    length < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(length),
                                    progress};
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    // Puts the method back to GET after the HEAD probe.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Installed only now, so the response carries the headers of the GET and not those of the
    // probe.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerLines);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, user_progress_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handler);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    return perform();
}

// The three getters need an info constant of the matching type, because libcurl writes through the
// pointer as the type the constant implies.
double Request::get_info_double(CURLINFO info) {
    double value = 0;
    if (curl) curl_easy_getinfo(curl, info, &value);
    return value;
}

long Request::get_info_long(CURLINFO info) {
    long value = 0;
    if (curl) curl_easy_getinfo(curl, info, &value);
    return value;
}

std::string Request::get_info_string(CURLINFO info) {
    char* value = nullptr;
    if (curl) curl_easy_getinfo(curl, info, &value);
    // Copied at once, as libcurl owns the text and may change it with the next transfer.
    return value ? value : "";
}

Response Request::create_response(CURLcode result) {
    // Abandoned for the kill flag between chunks: the same outcome as a
    // download cut at a chunk.
    if (result == CURLE_ABORTED_BY_CALLBACK && !refusedRedirect) result = CURLE_WRITE_ERROR;
    Response response;
    // A completed transfer yields the HTTP status, a failed one the curl result. A 404 becomes
    // code 404, and a timeout becomes code 28 with the status "Timeout".
    response.code = result == CURLE_OK ? static_cast<int32_t>(get_info_long(CURLINFO_RESPONSE_CODE))
                                       : static_cast<int32_t>(result);
    response.status = status::name(static_cast<uint32_t>(response.code));
    // The lower bound keeps curl results out: 28 is below 400 but is not a success. Redirect
    // statuses count as success.
    response.success = response.code >= 100 && response.code < 400;
    response.body = std::move(body);
    // A moved-from string has no guaranteed content, so it is cleared before the next use; the
    // header lines get the same treatment.
    body.clear();
    response.headers = std::move(headerLines);
    headerLines.clear();
    headerLines.reserve(kReservedHeaderLines);
    response.url = get_info_string(CURLINFO_EFFECTIVE_URL);
    // Time from the start until the first byte arrived, not the whole transfer, turned from
    // seconds into microseconds: 0.25 becomes 250000.
    response.time = static_cast<int64_t>(get_info_double(CURLINFO_STARTTRANSFER_TIME) * 1000000.0);
    return response;
}

}  // namespace dudovozi
