/*
 * Turns position reports from playing readers into play events and groups them into sessions, each
 * sent as JSON through send_event. Callers fill a ring of markers and two queues under
 * actions_mutex; one worker thread drains them and works on events, open_readers and session
 * without a lock. A session starts at the first report from an open reader and ends after ten idle
 * minutes, on logout or on shutdown. An empty marker file exists while a session is open, so that
 * the next construction can report one that was cut off.
 */
#include "dudovozi/playback_analytics.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "dudovozi/json.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/random.h"
#include "dudovozi/util.h"

namespace dudovozi {

const char* const Uri::EVENT_PLAY = "/events/play/";
const char* const Uri::EVENT_SESSION = "/events/session/";
const char* const Uri::EVENT_ADD_TO_PLAYLIST = "/events/add-to-playlist/";

namespace {

const char kMarkerEnding[] = ".session.txt";

uint32_t now() { return static_cast<uint32_t>(os::time_since_epoch()); }

// Event documents are built as trees so that service texts (stream quality,
// origin paths, ids) are escaped; members keep the order they are added in.
class Document {
public:
    Document() : root(json::createObject()) {}
    Document& integer(const char* name, long long value) { return add(name, json::createInteger(value)); }
    Document& text(const char* name, const std::string& value) { return add(name, json::createString(value.c_str())); }
    // Takes over value: it goes into the tree, or is freed here when the root could not be
    // created.
    Document& add(const char* name, json* value) {
        if (root && value) root->addToObject(name, value);
        else if (value) value->dealloc();
        return *this;
    }
    std::string print() const {
        if (!root) return {};
        char* printed = root->print(false);
        std::string out = printed ? printed : "";
        free(printed);
        return out;
    }

private:
    json_unique_ptr root;
};

}  // namespace

const char* Session::to_string(int32_t trigger) {
    switch (trigger) {
        case shutdown: return "shutdown";
        case logout: return "logout";
        case timeout_10min: return "10min_timeout";
        default: return "";
    }
}

Session::Session() { reset(); }

void Session::reset() {
    data.start = 0;
    data.end = 0;
    // A fresh id is drawn at once, so the next session does not share the ended one's marker path.
    data.session_id = create_uuid();
    data.play_count = 0;
    data.item_ids.clear();
    data.item_ids.reserve(10);
}

// Counts from 1: the first play of a session gets 1, and an item played again is listed again.
uint64_t Session::playing(int64_t item_id) {
    data.item_ids.push_back(item_id);
    return ++data.play_count;
}

std::string Session::serialize(const Data& data, int32_t trigger) {
    json* ids = json::createArray();
    for (int64_t id : data.item_ids)
        if (ids) ids->addToArray(json::createInteger(id));
    return Document()
        .integer("version", 1)
        .text("session_id", data.session_id)
        .integer("session_timestamp", static_cast<int32_t>(data.start))
        .integer("session_duration", static_cast<int32_t>(data.end - data.start))
        .text("session_end_trigger", to_string(trigger))
        .add("item_ids", ids)
        .print();
}

std::string Session::end_session(int32_t trigger) {
    data.end = now();
    // Must come before reset(), which replaces the id and empties item_ids.
    std::string document = serialize(data, trigger);
    reset();
    return document;
}

// Ticks are counted on moves between 100 ms buckets, so ticks / 10 gives whole seconds: 57 ticks
// become 5. The heatmap travels as a text such as "[0,1,1]", not as a JSON array.
std::string PlaybackAnalytics::serialize(const PlayEvent& event, const PlayEventMetadata& metadata) {
    std::string heatmap = "[";
    for (size_t i = 0; i < event.heatmap.size(); ++i) {
        if (i) heatmap += ',';
        heatmap += std::to_string(event.heatmap[i]);
    }
    heatmap += ']';
    return Document()
        .integer("item_id", event.item_id)
        .integer("play_timestamp", static_cast<int32_t>(event.play_timestamp))
        .integer("play_time_seconds", static_cast<long long>(event.ticks / 10))
        .text("session_id", event.session_id)
        .integer("play_count", static_cast<long long>(event.play_count))
        .text("device_id", metadata.device_id)
        .text("client_id", metadata.client_id)
        .text("client_version", metadata.client_version)
        .text("sdk_version", metadata.sdk_version)
        .text("stream_quality", event.stream_quality)
        .integer("offline", event.offline ? 1 : 0)
        .text("heatmap", heatmap)
        .print();
}

// Only the first of the track ids is sent, and ids go out as texts.
std::string PlaybackAnalytics::serialize(const RouteEventMetadata& route) {
    return Document()
        .text("source_item_type", analytics::source_item_type_to_string(route.source_item_type))
        .text("source_item_id", std::to_string(route.source_item_id))
        .text("track_id", route.track_ids.empty() ? std::string() : std::to_string(route.track_ids.front()))
        .text("origin_url", route.origin_url)
        .print();
}

// Marker files left in folder are reported here, on the constructing thread, before the worker
// exists and can add one of its own.
PlaybackAnalytics::PlaybackAnalytics(Services& services_, SendEvent send_event_, std::string folder,
                                     PlayEventMetadata metadata_, GetAssetData get_asset_data_)
    : services(services_),
      send_event(std::move(send_event_)),
      metadata(std::move(metadata_)),
      get_asset_data(std::move(get_asset_data_)),
      markers(std::make_unique<std::array<Marker, kRingSlots>>()) {
    const unsigned long sleep = services.config.get(Config::analytics_sleep_ms, 100UL);
    // The cast below would otherwise drop high bits where unsigned long is 64 bits wide.
    if (sleep > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Sleep milliseconds config setting is too large for PlaybackAnalytics");
    sleep_ms = static_cast<uint32_t>(sleep);
    session_pattern = folder + "/";
    for (const std::string& name : os::file::list_dir(folder, false))
        if (util::ends_with(name, kMarkerEnding)) report_unclosed_play_session(os::file::join(folder, name));
}

PlaybackAnalytics::~PlaybackAnalytics() {
    int32_t none = Session::timeout_10min;
    // Here timeout_10min doubles as "no end requested". Only that value is replaced, so a logout
    // recorded earlier keeps its reason.
    end_trigger.compare_exchange_strong(none, Session::shutdown);
    join();
}

std::string PlaybackAnalytics::session_marker_path(const std::string& session_id) const {
    return session_pattern + session_id + kMarkerEnding;
}

void PlaybackAnalytics::start_thread() {
    // join() does not clear started, so a stopped worker is not started again.
    if (started) return;
    started = true;
    worker = std::thread([this] { thread_entrypoint(); });
}

void PlaybackAnalytics::join() {
    stop_requested = true;
    // joinable() is false when the worker never ran or was joined before, as when the destructor
    // follows logged_out().
    if (worker.joinable()) worker.join();
}

void PlaybackAnalytics::logged_out() {
    // Stored before join() because the worker reads the trigger on its way out.
    end_trigger = Session::logout;
    join();
}

void PlaybackAnalytics::stop_thread() { join(); }

void PlaybackAnalytics::opened(void* reader, bool offline) {
    std::lock_guard<std::mutex> lock(actions_mutex);
    // Action 0 is an open and 1 a close; one queue for both keeps their order for the worker.
    actions.push_back({0, reader, offline});
}

void PlaybackAnalytics::closed(void* reader) {
    std::lock_guard<std::mutex> lock(actions_mutex);
    actions.push_back({1, reader, false});
}

void PlaybackAnalytics::report(void* reader, int32_t position_ms) {
    // A negative position has no bucket, and -1 would read as an empty slot.
    if (position_ms < 0) return;
    // The mask stands in for a modulo and needs kRingSlots to be a power of two: with 8 slots,
    // counter 9 would land in slot 1.
    Marker& slot = (*markers)[write_counter.fetch_add(1) & (kRingSlots - 1)];
    if (slot.position.load(std::memory_order_acquire) != -1) return;  // the thread is a whole ring behind
    // The position is written last, with release, so a worker that sees it also sees the reader
    // that belongs to it.
    slot.reader.store(reader, std::memory_order_relaxed);
    slot.position.store(position_ms, std::memory_order_release);
}

void PlaybackAnalytics::report_add_to_playlist(
    const std::vector<int64_t>& track_ids,
    const std::tuple<bool, analytics::source_item_type, std::string, int64_t>& route) {
    if (!std::get<0>(route) || track_ids.empty()) return;
    RouteEventMetadata entry{track_ids, std::get<2>(route), std::get<3>(route), std::get<1>(route)};
    std::lock_guard<std::mutex> lock(actions_mutex);
    add_to_playlist_events.push_back(std::move(entry));
}

// Each round either sends one waiting playlist event and starts over, or handles at most one
// marker and then at most one reader action.
void PlaybackAnalytics::thread_entrypoint() {
    os::lower_current_thread_priority();
    os::name_current_thread("quillon analytics");
    size_t read_index = 0;
    while (!stop_requested) {
        RouteEventMetadata route;
        bool have_route = false;
        {
            // Held just long enough to take one entry, so send_event runs outside the lock and
            // does not hold up callers.
            std::lock_guard<std::mutex> lock(actions_mutex);
            if (!add_to_playlist_events.empty()) {
                route = std::move(add_to_playlist_events.front());
                add_to_playlist_events.pop_front();
                have_route = true;
            }
        }
        if (have_route) {
            send_event(Uri::EVENT_ADD_TO_PLAYLIST, serialize(route));
            continue;
        }
        Marker& slot = (*markers)[read_index];
        const int32_t position = slot.position.load(std::memory_order_acquire);
        if (position == -1) {
            // last_step is 0 until the session counts its first step, and such a session does not
            // time out here. With last_step 1000 the session still lives at 1600 and ends at 1601.
            if (last_step != 0 && session.open() && int64_t(now()) - last_step > 600)
                end_play_session(Session::timeout_10min);
            os::sleep(sleep_ms);
        } else {
            void* reader = slot.reader.load(std::memory_order_relaxed);
            // The slot is freed after reader has been read; the other way round, report() could
            // overwrite it in between.
            slot.position.store(-1, std::memory_order_release);
            read_index = (read_index + 1) & (kRingSlots - 1);
            handle_report(reader, position);
        }
        // True for a step made in this second or the one before.
        playing = last_step != 0 && int64_t(now()) - last_step < 2;
        ReaderAction action{};
        bool have_action = false;
        {
            std::lock_guard<std::mutex> lock(actions_mutex);
            if (!actions.empty()) {
                action = actions.front();
                actions.pop_front();
                have_action = true;
            }
        }
        if (have_action) apply(action);
    }
    // Opens and closes still queued at the stop are applied, so finished plays are sent before the
    // session ends.
    for (;;) {
        ReaderAction action{};
        {
            std::lock_guard<std::mutex> lock(actions_mutex);
            if (actions.empty()) break;
            action = actions.front();
            actions.pop_front();
        }
        apply(action);
    }
    // After stop_thread() alone no end was requested: an open session is not sent, and its marker
    // file stays for the next construction to report.
    const int32_t trigger = end_trigger.load();
    if (trigger != Session::timeout_10min && session.open()) end_play_session(trigger);
}

void PlaybackAnalytics::apply(const ReaderAction& action) {
    if (action.action == 0)
        mark_reader_opened(action.reader, action.offline);
    else
        mark_reader_closed(action.reader);
}

// Finds or creates the reader's play event, then books the step. A reader that is not open and has
// no event is ignored.
void PlaybackAnalytics::handle_report(void* reader, int32_t position) {
    PlayEvent* event = nullptr;
    for (PlayEvent& e : events)
        if (e.reader == reader) {
            event = &e;
            break;
        }
    bool is_open = false;
    for (const auto& entry : open_readers)
        if (entry.first == reader) is_open = true;
    if (is_open) {
        // The session has to be started first, since make_event() copies its id and counts the
        // play in it.
        if (!session.open()) start_play_session();
        if (!event) event = make_event(reader);
    }
    if (!event) return;
    const uint64_t bucket = static_cast<uint32_t>(position) / 100;
    if (bucket >= event->heatmap_size || bucket == event->last_bucket) return;
    const uint64_t distance = bucket > event->last_bucket ? bucket - event->last_bucket : event->last_bucket - bucket;
    // A move of one or two buckets, either way, counts as playback and a longer one as a seek.
    // From bucket 4, position 650 gives bucket 6 and credits heatmap[4]; position 3000 then gives
    // bucket 30 and merely moves last_bucket.
    if (distance <= 2) {
        ++event->heatmap[event->last_bucket];
        ++event->ticks;
        last_step = now();
    }
    event->last_bucket = bucket;
}

PlayEvent* PlaybackAnalytics::make_event(void* reader) {
    bool offline = false;
    for (const auto& entry : open_readers)
        if (entry.first == reader) {
            offline = entry.second;
            break;
        }
    PlayEventData data = get_asset_data(reader);
    // No event is stored, so the next report from this open reader asks again. The play is not
    // counted in the session either, as playing() comes later.
    if (!data.found) {
        (*services.logger)->error("Failed to get asset data needed for play event");
        return nullptr;
    }
    PlayEvent event;
    event.item_id = data.item_id;
    event.reader = reader;
    event.offline = offline;
    event.play_timestamp = now();
    event.stream_quality = data.stream_quality;
    event.session_id = session.data.session_id;
    // The extra bucket takes the track's very end: 2500 ms gives 26 buckets, and position 2500
    // falls in index 25. Longer tracks are capped at kMaxTrackLengthMs.
    event.heatmap_size = std::min(data.length_ms, kMaxTrackLengthMs) / 100 + 1;
    event.heatmap.assign(event.heatmap_size, 0);
    event.play_count = session.playing(data.item_id);
    events.push_back(std::move(event));
    return &events.back();
}

void PlaybackAnalytics::mark_reader_opened(void* reader, bool offline) { open_readers.emplace_back(reader, offline); }

// Removes one open entry, the first match, and sends the reader's event if there is one. A reader
// that was opened but never reported a position has none.
void PlaybackAnalytics::mark_reader_closed(void* reader) {
    bool found = false;
    for (auto it = open_readers.begin(); it != open_readers.end(); ++it)
        if (it->first == reader) {
            open_readers.erase(it);
            found = true;
            break;
        }
    if (!found) (*services.logger)->error("Done playing a reader that was never opened with PlaybackAnalytics");
    for (auto it = events.begin(); it != events.end(); ++it)
        if (it->reader == reader) {
            // Built before the erase, which destroys the event.
            std::string document = serialize(*it, metadata);
            events.erase(it);
            send_event(Uri::EVENT_PLAY, document);
            return;
        }
    (*services.logger)->warn("Done playing a reader that has no associated PlayEvent");
}

void PlaybackAnalytics::start_play_session() {
    (*services.logger)->info("Starting playback session.");
    session.data.start = now();
    // The idle time-out measures this session alone.
    last_step = 0;
    os::file::dump(session_marker_path(session.data.session_id), "", 0, "wb");
}

// Readers still open are closed first, so their play events go out ahead of the session document;
// each call drops an entry, which ends the loop.
void PlaybackAnalytics::end_play_session(int32_t trigger) {
    while (!open_readers.empty()) mark_reader_closed(open_readers.front().first);
    playing = false;
    (*services.logger)->info("Ending playback session due to {}.", Session::to_string(trigger));
    // Has to precede end_session(), which changes the id that the path is built from.
    os::file::delete_file(session_marker_path(session.data.session_id));
    std::string document = session.end_session(trigger);
    send_event(Uri::EVENT_SESSION, document);
}

void PlaybackAnalytics::report_unclosed_play_session(const std::string& path) {
    const std::string stem = os::file::get_stem(path);
    const size_t point = stem.find('.');
    if (point == std::string::npos) {
        (*services.logger)->error("Failed to parse {} to report an unclosed play session", stem);
        return;
    }
    // The file name yields the id alone: "ab12.session.txt" gives "ab12". The other members keep
    // their defaults.
    Session::Data data;
    data.session_id = stem.substr(0, point);
    (*services.logger)->warn("Found unclosed playback session {}.", data.session_id);
    send_event(Uri::EVENT_SESSION, Session::serialize(data, Session::shutdown));
    // Deleted after sending, so a stop in between repeats the report rather than losing it.
    os::file::delete_file(path);
}

}  // namespace dudovozi
