#pragma once
// Through which catalogue or search page the user reached each track, so an
// add-to-playlist event can name its origin. The networking layer hands every
// analysed GET that got a 200 reply (the caller's path and the body) to
// add_route_event; a low-priority thread recognises the page and keeps the
// tracks it listed in a history, newest first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace dudovozi {
namespace analytics {

enum source_item_type : int32_t {
    catalog_artists = 0,
    catalog_charts = 1,
    catalog_genres = 2,
    catalog_labels = 3,
    catalog_playlists = 4,
    catalog_releases = 5,
    catalog_search = 6,
    catalog_tracks = 7,
    curation_playlists = 8,
    search_all = 9,
    search_tracks = 10,
    search_releases = 11,
    unknown = 12,
};

// "unknown" for 12 and every value outside the table.
const char* source_item_type_to_string(int32_t type);

struct raw_data {
    std::string url;   // the caller's API path, before the base URL and query were added
    std::string body;  // the reply body
};

struct processed_data {
    source_item_type type = unknown;
    std::string origin_url;
    int64_t source_item_id = -1;  // 0 for searches, -1 when the path holds no number
    std::set<int64_t> track_ids;
};

using history = std::list<processed_data>;

// The route a request shows, when it shows one (possibly without tracks).
std::optional<processed_data> check_route(const raw_data& data);
// The first blank- or slash-separated word that starts with a decimal
// number gives it; -1 when none does.
int64_t extract_id_from_url(const std::string& path);

class safe_processing_queue {
public:
    explicit safe_processing_queue(std::shared_ptr<history> shared);
    // Stops and joins the thread; records still queued are dropped.
    ~safe_processing_queue();
    safe_processing_queue(const safe_processing_queue&) = delete;
    safe_processing_queue& operator=(const safe_processing_queue&) = delete;

    void start_thread();
    void stop_thread();
    bool running() const { return worker.joinable(); }
    void push(const raw_data& data);
    void push(raw_data&& data);
    size_t size();
    raw_data front();  // the oldest record; an empty one when nothing is queued
    void pop();

    // Guards the queue and the history.
    std::mutex& lock() { return mutex; }

private:
    void thread_entrypoint();
    void process_data(const raw_data& data);

    std::shared_ptr<history> shared;
    std::deque<raw_data> queue;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread worker;
    std::condition_variable wake;
};

class route_analytics {
public:
    // An empty history; the thread is started by start_thread.
    route_analytics();
    virtual ~route_analytics();
    route_analytics(const route_analytics&) = delete;
    route_analytics& operator=(const route_analytics&) = delete;

    // Called on HTTP worker threads; it only queues the record.
    virtual void add_route_event(raw_data data);
    // (found, kind, origin path, source item id) of the newest route that
    // listed the track; (false, unknown, "", -1) when none did.
    std::tuple<bool, source_item_type, std::string, int64_t> search_routes_history(int64_t track_id);
    void start_thread() { processing.start_thread(); }
    void stop_thread() { processing.stop_thread(); }
    bool running() const { return processing.running(); }

private:
    std::shared_ptr<history> shared;
    safe_processing_queue processing;
};

}  // namespace analytics
}  // namespace dudovozi
