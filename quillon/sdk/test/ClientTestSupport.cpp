#include "ClientTestSupport.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>

namespace dudovozi_test {

void EventRecorder::callback(dudovozi::client*, void* userData, dudovozi::partnerEvent event, const char* message) {
    auto* self = static_cast<EventRecorder*>(userData);
    // Notified under the mutex: the waiting test may destroy the recorder
    // as soon as it sees the event.
    std::lock_guard<std::mutex> hold(self->mutex);
    self->recorded.push_back({event, message ? message : "<null>"});
    self->changed.notify_all();
}

bool EventRecorder::waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    // The count runs from the recorder's creation, not from this call, so waiting for a second
    // event takes n = 2. The predicate is tested before sleeping, so an event that came earlier
    // ends the wait at once.
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return recorded.size() >= n; });
}

std::vector<PartnerEvent> EventRecorder::events() {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
}

size_t EventRecorder::count(dudovozi::partnerEvent event) {
    std::lock_guard<std::mutex> hold(mutex);
    size_t n = 0;
    for (const auto& e : recorded) n += e.event == event;
    return n;
}

void ReportRecorder::callback(dudovozi::client*, void* userData, dudovozi::request* answered,
                              dudovozi::query::status status, const char* text, dudovozi::json* result,
                              const char* next, const char* previous, int32_t numResults, int32_t numResultsOnPage,
                              int32_t pageIndex, int32_t pageCount) {
    auto* self = static_cast<ReportRecorder*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->recorded.push_back(makeQueryReport(answered, status, text, result, next, previous, numResults,
                                             numResultsOnPage, pageIndex, pageCount));
    // Both lists grow under one lock, so entry i of next belongs to entry i of recorded. A null
    // link is kept as "".
    self->next.push_back(next ? next : "");
    self->changed.notify_all();
}

bool ReportRecorder::waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(15), [&] { return recorded.size() >= n; });
}

std::vector<QueryReport> ReportRecorder::reports() {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
}

std::vector<std::string> ReportRecorder::nextLinks() {
    std::lock_guard<std::mutex> hold(mutex);
    return next;
}

void LoadRecorder::callback(dudovozi::client* sdkClient, void* userData, int64_t trackId,
                            dudovozi::load::status status, int total, int downloaded, void* reader) {
    auto* self = static_cast<LoadRecorder*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->recorded.push_back({sdkClient, trackId, status, total, downloaded, reader});
    self->changed.notify_all();
}

bool LoadRecorder::waitForEnd(int64_t track, LoadReport* out) {
    std::unique_lock<std::mutex> hold(mutex);
    // Needs the mutex held, and returns a pointer into the vector that a later push_back could
    // invalidate. That is why the copy to out is made while hold still owns the lock.
    auto find = [&]() -> const LoadReport* {
        for (const auto& r : recorded)
            if (r.track == track && r.status != dudovozi::load::DownloadProgress) return &r;
        return nullptr;
    };
    const bool ok = changed.wait_for(hold, std::chrono::seconds(20), [&] { return find() != nullptr; });
    if (ok && out) *out = *find();
    return ok;
}

std::vector<LoadReport> LoadRecorder::reports() {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
}

void GuestStatusRecorder::callback(dudovozi::guest_client::Status status, const char* message, void* userData) {
    auto* self = static_cast<GuestStatusRecorder*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->recorded.push_back({status, message ? message : "<null>"});
}

std::vector<GuestStatus> GuestStatusRecorder::statuses() {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
}

TestClient::TestClient(const std::string& api, const std::string& folder, ClientSettings settings) {
    texts = settings.values;
    // Set after the copy, so the api argument wins over an "api_url" among the settings.
    texts["api_url"] = api;
    dudovozi::PartnerConfig config{dudovozi::DudovoziStaging, {}};
    // The config gets bare pointers into the nodes of texts. A std::map keeps its nodes in place,
    // so they stay valid until an entry of texts is changed or removed.
    for (const auto& [key, value] : texts) config.settings[key.c_str()] = value.c_str();
    sdk = std::make_unique<dudovozi::client>(std::move(config), kClientId, testKeyBlob().data(),
                                             int32_t(testKeyBlob().size()), &EventRecorder::callback, &events,
                                             kRedirectUri, folder.c_str());
}

TestClient::~TestClient() { sdk.reset(); }

const std::string& testKeyBlob() {
    static const std::string blob = [] {
        std::string bytes(321, '\0');
        // Gives 11, 48, 85 and so on, wrapping at 256. Byte 145 is zero (145 * 37 + 11 = 5376 = 21
        // * 256), so the size must travel with the pointer.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 37 + 11) & 0xff);
        return bytes;
    }();
    return blob;
}

nlohmann::json requestsTo(StandInService& service, const std::string& path) {
    nlohmann::json found = nlohmann::json::array();
    for (const auto& record : service.requests())
        if (record["path"] == "/v4" + path) found.push_back(record);
    return found;
}

std::string formField(const std::string& body, const std::string& name) {
    size_t start = 0;
    // For "a=1&b=x%20y" and name "b", the first pass sees "a=1", start moves to 4, and the second
    // returns "x y". When a name is repeated, the first field wins.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name && equals != std::string::npos) {
            int length = 0;
            char* decoded = curl_easy_unescape(nullptr, pair.c_str() + equals + 1, int(pair.size() - equals - 1), &length);
            // Built from the length, because a decoded value may contain zero bytes.
            std::string value(decoded, size_t(length));
            curl_free(decoded);
            return value;
        }
        start = end + 1;
    }
    return "";
}

std::map<std::string, std::string> queryFields(const std::string& target) {
    std::map<std::string, std::string> fields;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) return fields;
    const std::string query = target.substr(mark + 1);
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const std::string name = pair.substr(0, pair.find('='));
        // Passing one pair at a time makes the last of repeated names win. A name without '=' maps
        // to "", and names themselves are not decoded.
        fields[name] = formField(pair, name);
        start = end + 1;
    }
    return fields;
}

int mode(const std::string& path) {
    struct stat info {};
    // The -1 for a path that can't be read differs from a mode of 0.
    if (stat(path.c_str(), &info) != 0) return -1;
    return int(info.st_mode & 0777);
}

}  // namespace dudovozi_test
