#pragma once
// Turns what happens to a user's track readers into play, session and
// add-to-playlist events and hands them to the event queue. Callers only
// queue facts (opened, closed, a position, tracks added); the "quillon
// analytics" thread makes sessions and events of them. Position reports go
// through a lock-free ring so a player thread never waits.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dudovozi/asset_manager.h"
#include "dudovozi/route_analytics.h"
#include "dudovozi/services.h"

namespace dudovozi {

struct Uri {
    static const char* const EVENT_PLAY;
    static const char* const EVENT_SESSION;
    static const char* const EVENT_ADD_TO_PLAYLIST;
};

struct PlayEventMetadata {
    std::string device_id;
    std::string client_id;
    std::string client_version;
    std::string sdk_version;
};

struct RouteEventMetadata {
    std::vector<int64_t> track_ids;
    std::string origin_url;
    int64_t source_item_id = -1;
    analytics::source_item_type source_item_type = analytics::unknown;
};

struct PlayEvent {
    int64_t item_id = 0;
    void* reader = nullptr;
    bool offline = false;
    uint32_t play_timestamp = 0;
    std::string stream_quality;
    std::string session_id;
    uint64_t heatmap_size = 0;
    uint64_t play_count = 0;
    std::vector<uint32_t> heatmap;
    uint64_t last_bucket = 0;
    uint64_t ticks = 0;
};

class Session {
public:
    enum EndTrigger : int32_t { shutdown = 0, logout = 1, timeout_10min = 2 };
    static const char* to_string(int32_t trigger);  // "" outside the three

    struct Data {
        uint32_t start = 0;
        uint32_t end = 0;
        std::string session_id;
        uint64_t play_count = 0;
        std::vector<int64_t> item_ids;
    };

    Session();
    bool open() const { return data.start != 0; }
    uint64_t playing(int64_t item_id);
    // The session document, then a fresh session.
    std::string end_session(int32_t trigger);
    static std::string serialize(const Data& data, int32_t trigger);

    Data data;

private:
    void reset();
};

class PlaybackAnalytics {
public:
    using SendEvent = std::function<void(const std::string& uri, const std::string& payload)>;
    using GetAssetData = std::function<PlayEventData(void* reader)>;

    // Tracks are bounded in length before they size a play event's heatmap:
    // a length past this (12 hours) counts as this.
    static constexpr uint64_t kMaxTrackLengthMs = 12ull * 3600 * 1000;
    static constexpr size_t kRingSlots = 32768;

    // Reports the sessions left open by an earlier run at once. Throws
    // std::runtime_error when "analytics_sleep_ms" does not fit 32 bits.
    PlaybackAnalytics(Services& services, SendEvent send_event, std::string folder, PlayEventMetadata metadata,
                      GetAssetData get_asset_data);
    ~PlaybackAnalytics();
    PlaybackAnalytics(const PlaybackAnalytics&) = delete;
    PlaybackAnalytics& operator=(const PlaybackAnalytics&) = delete;

    void start_thread();  // at most once
    bool is_active() const { return started; }
    void opened(void* reader, bool offline);
    void closed(void* reader);
    // Never blocks; dropped when the ring is full or the position negative.
    void report(void* reader, int32_t position_ms);
    void report_add_to_playlist(const std::vector<int64_t>& track_ids,
                                const std::tuple<bool, analytics::source_item_type, std::string, int64_t>& route);
    bool is_playing() const { return playing.load(); }
    void logged_out();
    void stop_thread();

    static std::string serialize(const PlayEvent& event, const PlayEventMetadata& metadata);
    static std::string serialize(const RouteEventMetadata& route);
    std::string session_marker_path(const std::string& session_id) const;

private:
    struct Marker {
        std::atomic<void*> reader{nullptr};
        std::atomic<int32_t> position{-1};
    };
    struct ReaderAction {
        int32_t action;  // 0 opened, 1 closed
        void* reader;
        bool offline;
    };

    void thread_entrypoint();
    void apply(const ReaderAction& action);
    void handle_report(void* reader, int32_t position);
    PlayEvent* make_event(void* reader);
    void mark_reader_opened(void* reader, bool offline);
    void mark_reader_closed(void* reader);
    void start_play_session();
    void end_play_session(int32_t trigger);
    void report_unclosed_play_session(const std::string& path);
    void join();

    Services& services;
    SendEvent send_event;
    PlayEventMetadata metadata;
    GetAssetData get_asset_data;
    uint32_t sleep_ms = 100;
    std::string session_pattern;  // folder + "/"; the marker is that, the id and ".session.txt"
    std::atomic<int32_t> end_trigger{Session::timeout_10min};

    std::mutex actions_mutex;
    std::deque<ReaderAction> actions;
    std::deque<RouteEventMetadata> add_to_playlist_events;

    std::atomic<bool> playing{false};
    std::atomic<uint64_t> write_counter{0};
    std::list<PlayEvent> events;
    std::unique_ptr<std::array<Marker, kRingSlots>> markers;
    std::vector<std::pair<void*, bool>> open_readers;
    int64_t last_step = 0;  // Unix seconds of the last counted step, 0 for none

    Session session;
    std::atomic<bool> stop_requested{false};
    bool started = false;
    std::thread worker;
};

}  // namespace dudovozi
