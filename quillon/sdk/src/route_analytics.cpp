/*
 * Remembers which catalog page or search result listed a track, so that a track id can be traced
 * back to a URL. add_route_event queues a response; a worker thread takes it, check_route
 * classifies it by its path and collects the track ids from its JSON body, and a result with ids
 * goes to the front of a shared history that search_routes_history reads. The queue's lock covers
 * both the queue and the history. Events only pile up until start_thread has been called.
 */
#include "dudovozi/route_analytics.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "dudovozi/json.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/util.h"

namespace dudovozi {
namespace analytics {

namespace {

// Searched in key order: the first key found in the path decides.
const std::map<std::string, source_item_type> catalog_source_item_map = {
    {"/catalog/artists/", catalog_artists},   {"/catalog/charts/", catalog_charts},
    {"/catalog/genres/", catalog_genres},     {"/catalog/labels/", catalog_labels},
    {"/catalog/playlists/", catalog_playlists}, {"/catalog/releases/", catalog_releases},
    {"/catalog/search/", catalog_search},     {"/catalog/tracks/", catalog_tracks},
};
const std::map<std::string, source_item_type> search_source_item_map = {
    {"/all", search_all},
    {"/releases", search_releases},
    {"/tracks", search_tracks},
};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The integer member `idName` of every element of the array.
void collect_ids(const json* array, const char* idName, std::set<int64_t>& ids) {
    if (!array) return;
    for (const json* element = array->child; element; element = element->next) {
        if (element->type != json::Object) continue;
        if (const json* id = element->intAtKey(idName)) ids.insert(id->value.integer);
    }
}

}  // namespace

// The value is the index into the table, so a new type needs its text at its own position and a
// higher bound in the check.
const char* source_item_type_to_string(int32_t type) {
    static const char* const names[] = {"catalog_artists",   "catalog_charts",    "catalog_genres",
                                        "catalog_labels",    "catalog_playlists", "catalog_releases",
                                        "catalog_search",    "catalog_tracks",    "curation_playlists",
                                        "search_all",        "search_tracks",     "search_releases"};
    return type >= 0 && type < 12 ? names[type] : "unknown";
}

// Finds the first path segment that starts with a number: "/catalog/tracks/123/?page=2" splits
// into "catalog", "tracks", "123" and "?page=2" and gives 123. Digits at the start are enough, so
// "12-inch" gives 12. Numbers too large for 64 bits are passed over, and -1 means none was found.
int64_t extract_id_from_url(const std::string& path) {
    std::string words = path;
    for (char& c : words)
        if (c == '/') c = ' ';
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        errno = 0;
        char* end = nullptr;
        long long value = std::strtoll(word.c_str(), &end, 10);
        if (end != word.c_str() && errno != ERANGE && (word[0] == '-' || word[0] == '+' || (word[0] >= '0' && word[0] <= '9')))
            return value;
    }
    return -1;
}

// Returns nothing for a URL of no interest. The catalog test has to come first, because
// "/catalog/search/" also contains "/search/".
std::optional<processed_data> check_route(const raw_data& data) {
    const std::string& p = data.url;
    processed_data route;
    route.origin_url = p;
    if (contains(p, "/catalog/") || contains(p, "/curation/playlists")) {
        if (contains(p, "/catalog/")) {
            // Stays in force when no key of the map is found in the path.
            route.type = catalog_artists;
            for (const auto& [key, kind] : catalog_source_item_map) {
                if (contains(p, key.c_str())) {
                    route.type = kind;
                    break;
                }
            }
        } else {
            route.type = curation_playlists;
        }
        route.source_item_id = extract_id_from_url(p);
        json_unique_ptr body = util::parse_json(data.body.c_str());
        const json* results = body ? body->arrayAtKey("results") : nullptr;
        if (!results) return std::nullopt;
        collect_ids(results, "id", route.track_ids);
        return route;
    }
    if (!contains(p, "/search/")) return std::nullopt;
    route.source_item_id = 0;
    bool known = false;
    for (const auto& [key, kind] : search_source_item_map) {
        if (contains(p, key.c_str())) {
            route.type = kind;
            known = true;
            break;
        }
    }
    if (!known) return std::nullopt;
    json_unique_ptr body = util::parse_json(data.body.c_str());
    // A search whose body cannot be parsed still yields a route, but one without ids, which
    // process_data then drops.
    if (!body) return route;
    if (route.type == search_all) {
        collect_ids(body->arrayAtKeyRecursive("tracks", "data", nullptr), "track_id", route.track_ids);
    } else if (route.type == search_tracks) {
        collect_ids(body->arrayAtKey("data"), "track_id", route.track_ids);
    } else if (const json* releases = body->arrayAtKey("data")) {
        // Here the ids lie one level deeper: each release in "data" has its own "tracks" array.
        for (const json* release = releases->child; release; release = release->next)
            if (release->type == json::Object) collect_ids(release->arrayAtKey("tracks"), "track_id", route.track_ids);
    }
    return route;
}

safe_processing_queue::safe_processing_queue(std::shared_ptr<history> shared_) : shared(std::move(shared_)) {}

safe_processing_queue::~safe_processing_queue() { stop_thread(); }

void safe_processing_queue::start_thread() {
    std::lock_guard<std::mutex> guard(mutex);
    if (worker.joinable()) return;
    worker = std::thread([this] { thread_entrypoint(); });
}

void safe_processing_queue::stop_thread() {
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
        wake.notify_all();
    }
    // Joined after the mutex is released, since the worker needs it to leave its wait. A thread
    // cannot join itself, hence the id check.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

void safe_processing_queue::push(const raw_data& data) { push(raw_data(data)); }

void safe_processing_queue::push(raw_data&& data) {
    std::lock_guard<std::mutex> guard(mutex);
    queue.push_back(std::move(data));
    wake.notify_one();
}

size_t safe_processing_queue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return queue.size();
}

// Returns a copy, or an empty raw_data when nothing is queued. Each call locks separately, so the
// front may change before a following pop.
raw_data safe_processing_queue::front() {
    std::lock_guard<std::mutex> guard(mutex);
    return queue.empty() ? raw_data{} : queue.front();
}

void safe_processing_queue::pop() {
    std::lock_guard<std::mutex> guard(mutex);
    if (!queue.empty()) queue.pop_front();
}

void safe_processing_queue::thread_entrypoint() {
    os::lower_current_thread_priority();
    os::name_current_thread("bp-route-analytics");
    while (!stop) {
        // Held through process_data as well, which is what protects the history from a search
        // running at the same time; pushes wait meanwhile. After a stop at most one more entry is
        // handled.
        std::unique_lock<std::mutex> guard(mutex);
        wake.wait(guard, [this] { return stop || !queue.empty(); });
        if (!queue.empty()) {
            raw_data data = queue.front();
            process_data(data);
            queue.pop_front();
        }
    }
}

void safe_processing_queue::process_data(const raw_data& data) {
    std::optional<processed_data> route = check_route(data);
    if (route && !route->track_ids.empty()) shared->push_front(std::move(*route));
}

// The history has to be declared before the queue in the class, as the queue is built from it.
route_analytics::route_analytics() : shared(std::make_shared<history>()), processing(shared) {}

route_analytics::~route_analytics() = default;

void route_analytics::add_route_event(raw_data data) { processing.push(std::move(data)); }

// New entries go to the front, so the first match is the most recent route that listed the track.
// Without a match the id is -1 and the type unknown.
std::tuple<bool, source_item_type, std::string, int64_t> route_analytics::search_routes_history(int64_t track_id) {
    std::lock_guard<std::mutex> guard(processing.lock());
    for (const processed_data& entry : *shared)
        if (entry.track_ids.count(track_id)) return {true, entry.type, entry.origin_url, entry.source_item_id};
    return {false, unknown, std::string(), -1};
}

}  // namespace analytics
}  // namespace dudovozi
