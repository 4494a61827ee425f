// The public members of a client beyond its logins: catalogue searches,
// track readers, the offline locker, playlist edits and the version.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "dudovozi/backend_callback.h"
#include "dudovozi/client.h"
#include "dudovozi/client_details.h"
#include "dudovozi/os_file.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

// A malloc'd copy, as the request record takes its bodies over.
char* body(const std::string& text) { return strdup(text.c_str()); }

// The text as a JSON string, quotes included.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of a UTF-8 sequence stay above 0x20 and pass through
    // unchanged. As signed values they would be negative and end up in the escape branch.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", unsigned(c));
                else out += char(c);
        }
    }
    return out + "\"";
}

// Ids 7 and 9 give [7,9]; an empty list gives [], which is still valid JSON.
std::string id_array(const std::vector<long long>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

std::unique_ptr<request> make_request(const std::string& url, uint32_t method) {
    auto req = std::make_unique<request>(url.c_str());
    req->method = method;
    return req;
}

// Runs on the calling thread before the open call returns, with the client lock still held by
// open_track_reader.
void report_unopened(client* self, loadCallback cb, void* ud, long long trackId, load::status status) {
    if (cb) cb(self, ud, trackId, status, -1, -1, PartnerLoadCallback::kInvalidReader);
}

// A query that needs a loaded user is still answered once without one, so
// that its caller never waits for a report that cannot come: UpdatingUser
// while a sign-in loads the user, LoginRequired otherwise (a stopping client
// included).
void report_without_user(client* self, queryCallback cb, void* ud, bool locked, userState now) {
    // The state counts only if the lock was really held; on a stopped client even Updating is
    // answered as LoginRequired.
    const query::status status = locked && now == Updating ? query::UpdatingUser : query::LoginRequired;
    if (cb) cb(self, ud, kNullRequest, status, kNullText, kNullJson, kNullText, kNullText, 0, 0, 0, 0);
}

}  // namespace

const char* getSearchType(searchType type) {
    static const char* const names[] = {"tracks", "releases", "artists", "labels", "charts", "all"};
    // The cast turns a negative value into a huge one, so a single comparison rejects both ends.
    // The names must stay in the order of the enum's values, and the 6 must match their number.
    if (uint32_t(type) >= 6) throw std::runtime_error(fmt::format("Unknown search type: '{}'", uint32_t(type)));
    return names[type];
}

const char* streamingQualityName(streamingQuality quality) {
    switch (quality) {
        case medium: return "medium";
        case high: return "high";
        case lossless: return "lossless";
        default: return "";
    }
}

// An unknown type throws while the address is being built, before there is a request to send or a
// callback to answer.
std::unique_ptr<request> make_search_request(searchType type, const char* text, unsigned count,
                                             const std::map<std::string, std::string>& params) {
    auto req = make_request(fmt::format("<@base>/search/v1/{}", getSearchType(type)), request::GET);
    req->addData("q", Borrow, text, Copy);
    // The number's text is a temporary that dies with this statement, so its value has to be
    // copied; the key is a literal and can be borrowed. The map's keys below belong to the caller
    // and are copied as well.
    req->addData("count", Borrow, std::to_string(count).c_str(), Copy);
    for (const auto& [name, value] : params) req->addData(name.c_str(), Copy, value.c_str(), Copy);
    return req;
}

const char* client::getVersion() { return kSdkVersion; }

std::string client::getUsername() const {
    auto held = details->lock.lock();
    // Returned as a copy, so the caller can keep the name after the lock is released and the user
    // is purged.
    return held.owns_lock ? details->user.username : std::string();
}

int client::getMaxOpenTracks() const {
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) return 0;
    return static_cast<int>(details->user.assets->open_reader_limit());
}

int client::getMaxOfflineTracks() const {
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) return 0;
    return static_cast<int>(details->user.assets->locker_limit());
}

std::atomic<bool>* client::search(queryCallback cb, void* ud, searchType type, const char* text, unsigned count,
                                  const std::map<std::string, std::string>& params) {
    return query(cb, ud, make_search_request(type, text, count, params).release());
}

// When reading, quality is ignored. When writing, the doubled braces print as single ones, so high
// sends { "quality": "high" }.
std::atomic<bool>* client::myStreamingQuality(queryCallback cb, void* ud, bool read, streamingQuality quality) {
    if (read) return query(cb, ud, make_request("/my/streaming-quality/", request::GET).release());
    auto req = make_request("/my/streaming-quality/", request::PATCH);
    req->setCustomJSON(body(fmt::format("{{ \"quality\": \"{}\" }}", streamingQualityName(quality))));
    return query(cb, ud, req.release());
}

void* client::getTrackReader(loadCallback loadCb, void* ud, long long trackId) {
    // The quality passed here is a filler: with the flag false, no stored copy is compared with
    // it.
    return open_track_reader(loadCb, ud, trackId, false, medium);
}

void* client::getTrackReaderForSpecifiedQuality(loadCallback loadCb, void* ud, long long trackId,
                                                streamingQuality quality) {
    return open_track_reader(loadCb, ud, trackId, true, quality);
}

// Opens a reader under the client lock, from the state check to the analytics call, so that a
// purge cannot remove the asset manager halfway. Each refusal calls the callback once, if there is
// one, and returns null. Both Online and Offline may open readers.
void* client::open_track_reader(loadCallback loadCb, void* ud, long long trackId, bool qualityGiven,
                                streamingQuality quality) {
    auto held = details->lock.lock();
    // A stopped client is signed out: the caller still hears once.
    const userState now = held.owns_lock ? state.load() : SignedOut;
    if (now == Updating) {
        report_unopened(this, loadCb, ud, trackId, load::UpdatingUser);
        return nullptr;
    }
    if ((now != Online && now != Offline) || !details->user.assets) {
        report_unopened(this, loadCb, ud, trackId, load::LoginRequired);
        return nullptr;
    }
    AssetManager& assets = *details->user.assets;
    // A stored copy of another quality goes, so that the asked one is fetched.
    if (qualityGiven && getEncodingForTrack(trackId) != int(quality) + 1) assets.remove_asset(trackId);
    void* reader = assets.open_reader(trackId, PartnerLoadCallback{this, loadCb, ud, trackId}, qualityGiven, quality);
    // Analytics hears only of readers that were really opened, and whether that happened offline.
    if (reader && details->play_analytics) details->play_analytics->opened(reader, now == Offline);
    return reader;
}

// Derives the code from a marker in the text the asset manager keeps for the track: .128k. gives
// 1, .256k. gives 2 and .flac gives 3. No marker, no loaded user or a stopped client gives 0.
int client::getEncodingForTrack(long long trackId) {
    // The lock keeps the user's asset manager alive while its table is read.
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) return 0;
    const std::string text = details->user.assets->get_streaming_quality_for_track_id(trackId);
    if (text.find(".128k.") != std::string::npos) return 1;
    if (text.find(".256k.") != std::string::npos) return 2;
    if (text.find(".flac") != std::string::npos) return 3;
    return 0;
}

// Takes no lock itself: the caller must hold the client lock, as releaseTrackReader does. A null
// reader, or one released after the user is gone, is ignored.
void close_track_reader(ClientDetails& d, void* reader) {
    if (!reader || !d.user.assets) return;
    const bool closed = d.user.assets->close_reader(reader);
    // Told with the lock still held: the analytics never waits for it, and a
    // purge cannot free the analytics in between.
    if (d.play_analytics) d.play_analytics->closed(reader);
    if (!closed) (*d.services.logger)->warn("Failed to close reader {}", reader);
}

int read_track_bytes(void* reader, void* buffer, int position, int length, bool* end) {
    // Null is what a refused open returned, so it is answered with -1 instead of being read. Any
    // other pointer must be a reader from getTrackReader, because the cast checks nothing.
    if (!reader) return -1;
    return static_cast<Asset::Reader*>(reader)->read(static_cast<char*>(buffer), position, length, end);
}

std::string track_status_msg(ClientDetails& d, void* reader) {
    auto held = d.lock.lock();
    // An empty text stands for a stopped client or no loaded user.
    if (!held.owns_lock || !d.user.assets) return std::string();
    return d.user.assets->get_status_msg(reader);
}

void report_track_position(ClientDetails& d, void* reader, int position) {
    if (PlaybackAnalytics* analytics = d.play_analytics.get()) analytics->report(reader, position);
}

void client::releaseTrackReader(void* reader) {
    auto held = details->lock.lock();
    if (held.owns_lock) close_track_reader(*details, reader);
}

int client::getTrackBytes(void* reader, void* buffer, int position, int length, bool* end) {
    return read_track_bytes(reader, buffer, position, length, end);
}

std::string client::getStatusMsg(void* reader) { return track_status_msg(*details, reader); }

void client::reportPosition(void* reader, int position) { report_track_position(*details, reader, position); }

void client::getOfflineTracks(queryCallback cb, void* ud) {
    auto held = details->lock.lock();
    // A signed-out state is refused even if an asset manager is still there; Offline is accepted,
    // since the locker is meant for it.
    if (!held.owns_lock || state == SignedOut || !details->user.assets) {
        report_without_user(this, cb, ud, held.owns_lock, state.load());
        return;
    }
    details->user.assets->get_locker(PartnerQueryCallback{this, cb, ud});
}

void client::searchOfflineTracks(queryCallback cb, void* ud, const char* text) {
    // Searched with the lock held (the store's mutex is always taken after
    // it), so a purge cannot free the asset manager under the search.
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) {
        report_without_user(this, cb, ud, held.owns_lock, state.load());
        return;
    }
    // A null text is searched as an empty one, as a std::string must not be built from null.
    details->user.assets->search_locker(text ? text : "", PartnerQueryCallback{this, cb, ud});
}

std::atomic<bool>* client::createPlaylist(queryCallback cb, void* ud, const std::string& name) {
    auto req = make_request("/my/playlists/", request::POST);
    // The name goes through json_string, which adds the outer quotes itself. A name like My "A" is
    // sent as {"name": "My \"A\""} and cannot break out of its field.
    req->setPostJSON(body(fmt::format("{{\"name\": {}}}", json_string(name))));
    return query(cb, ud, req.release());
}

std::atomic<bool>* client::renamePlaylist(queryCallback cb, void* ud, long long playlistId, const std::string& name) {
    auto req = make_request(fmt::format("/my/playlists/{}/", playlistId), request::PATCH);
    req->setCustomJSON(body(fmt::format("{{\"name\": {}}}", json_string(name))));
    return query(cb, ud, req.release());
}

std::atomic<bool>* client::deletePlaylist(queryCallback cb, void* ud, long long playlistId) {
    return query(cb, ud, make_request(fmt::format("/my/playlists/{}/", playlistId), request::DELETE).release());
}

std::atomic<bool>* client::addPlaylistTracks(queryCallback cb, void* ud, long long playlistId, long long trackId) {
    auto req = make_request(fmt::format("/my/playlists/{}/tracks/", playlistId), request::POST);
    // The single id is sent as a JSON string, 42 as {"track_id": "42"}, while the bulk call below
    // sends bare numbers.
    req->setPostJSON(body(fmt::format("{{\"track_id\": \"{}\"}}", trackId)));
    std::atomic<bool>* cancelled = query(cb, ud, req.release());
    // Reported as soon as the query is handed over, without waiting for the reply, so a refused
    // add is counted as well.
    report_playlist_adds({trackId});
    return cancelled;
}

std::atomic<bool>* client::addPlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                             const std::vector<long long>& trackIds) {
    auto req = make_request(fmt::format("/my/playlists/{}/tracks/bulk/", playlistId), request::POST);
    req->setPostJSON(body(fmt::format("{{\"track_ids\": {}}}", id_array(trackIds))));
    std::atomic<bool>* cancelled = query(cb, ud, req.release());
    report_playlist_adds(trackIds);
    return cancelled;
}

// Tells the analytics which search route led to each added track. Ids are looked up and reported
// one at a time because each has its own route; an id whose route has a false first field is
// skipped, and a repeated id is reported again.
void client::report_playlist_adds(const std::vector<long long>& trackIds) {
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->play_analytics || !details->route_analytics) return;
    for (const long long id : trackIds) {
        const auto route = details->route_analytics->search_routes_history(id);
        if (std::get<0>(route)) details->play_analytics->report_add_to_playlist({id}, route);
    }
}

// Takes the id of the playlist entry, not of the track, as the bulk form below does with its
// item_ids.
std::atomic<bool>* client::removePlaylistTracks(queryCallback cb, void* ud, long long playlistId, long long itemId) {
    return query(cb, ud,
                 make_request(fmt::format("/my/playlists/{}/tracks/{}/", playlistId, itemId), request::DELETE)
                     .release());
}

std::atomic<bool>* client::removePlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                                const std::vector<long long>& itemIds) {
    auto req = make_request(fmt::format("/my/playlists/{}/tracks/bulk/", playlistId), request::DELETE);
    req->setCustomJSON(body(fmt::format("{{\"item_ids\": {}}}", id_array(itemIds))));
    return query(cb, ud, req.release());
}

std::atomic<bool>* client::reorderPlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                                 const std::vector<std::pair<unsigned long, long long>>& items) {
    // The comma is written only once the list has content. Pairs (1, 10) and (2, 11) give
    // {"position":1,"item_id":10},{"position":2,"item_id":11}, and no pairs give an empty items
    // array.
    std::string list;
    for (const auto& [position, item] : items)
        list += fmt::format("{}{{\"position\":{},\"item_id\":{}}}", list.empty() ? "" : ",", position, item);
    auto req = make_request(fmt::format("/my/playlists/{}/tracks/bulk/", playlistId), request::PATCH);
    req->setCustomJSON(body(fmt::format("{{\"items\": [{}]}}", list)));
    return query(cb, ud, req.release());
}

// A null return means that the callback, if given, has already been answered, so a caller must not
// report again. The lock result and the state are copied out to make that report after the lock is
// released.
PlaylistManager* client::loaded_playlists(queryCallback cb, void* ud) {
    bool locked = false;
    userState now = SignedOut;
    {
        // The manager's thread asks for this lock, so it is not held while
        // the manager takes its jobs mutex, nor while the caller hears.
        auto held = details->lock.lock();
        if (held.owns_lock && details->user.playlists) return details->user.playlists.get();
        locked = held.owns_lock;
        now = state.load();
    }
    report_without_user(this, cb, ud, locked, now);
    return nullptr;
}

void client::getPlaylists(queryCallback cb, void* ud, unsigned long page) {
    if (PlaylistManager* playlists = loaded_playlists(cb, ud))
        playlists->get_playlists(page, PartnerQueryCallback{this, cb, ud});
}

void client::getPlaylistTracks(queryCallback cb, void* ud, long long playlistId, unsigned long page) {
    if (PlaylistManager* playlists = loaded_playlists(cb, ud))
        playlists->get_playlist_tracks(playlistId, page, PartnerQueryCallback{this, cb, ud});
}

// Splits a text of the form v1.2.3 plus any tail into a success flag, three numbers and the tail:
// v2.10.3-beta gives true, 2, 10, 3 and "-beta". On failure the flag is false, but numbers read
// before the fault remain: v1.2.x gives false, 1, 2, 0.
std::tuple<bool, int, int, int, std::string> parse_version(const char* text) {
    std::tuple<bool, int, int, int, std::string> result{false, 0, 0, 0, std::string()};
    try {
        const std::string t = text ? text : "";
        if (t.empty() || t[0] != 'v') return result;
        // A number that fills the whole span and is not negative.
        auto number = [&](size_t from, size_t to, int& out) {
            const std::string span = t.substr(from, to - from);
            size_t used = 0;
            // An empty span, a span that starts with a letter or a number too big for int makes
            // stoi throw, which the catch below turns into a failed parse. The count of used
            // characters rejects spans such as 1a.
            const int value = std::stoi(span, &used);
            if (used != span.size() || value < 0) return false;
            out = value;
            return true;
        };
        const size_t p1 = t.find('.', 1);
        if (p1 == std::string::npos || !number(1, p1, std::get<1>(result))) return result;
        const size_t p2 = t.find('.', p1 + 1);
        if (p2 == std::string::npos || !number(p1 + 1, p2, std::get<2>(result))) return result;
        // The patch number has no closing dot, so its digits are counted by hand and the rest
        // becomes the tail. At least one digit is required.
        size_t run = p2 + 1;
        while (run < t.size() && t[run] >= '0' && t[run] <= '9') ++run;
        if (run == p2 + 1) return result;
        std::get<3>(result) = std::stoi(t.substr(p2 + 1, run - p2 - 1));
        std::get<4>(result) = t.substr(run);
        // Set last, after each step that can fail, so that true means all the fields are filled.
        std::get<0>(result) = true;
    } catch (const std::exception&) {
        std::get<0>(result) = false;
    }
    return result;
}

namespace {
const std::tuple<bool, int, int, int, std::string>& sdk_version_fields() {
    // Parsed once, on the first call, even with several threads asking; the reference stays valid
    // afterwards.
    static const auto fields = parse_version(kSdkVersion);
    return fields;
}
}  // namespace

const char* MetaInfo::version::getRaw() const { return kSdkVersion; }
// The success flag is not looked at by these getters: a field that could not be parsed reads as 0,
// or as empty text for the tail.
int MetaInfo::version::getMajor() const { return std::get<1>(sdk_version_fields()); }
int MetaInfo::version::getMinor() const { return std::get<2>(sdk_version_fields()); }
int MetaInfo::version::getPatch() const { return std::get<3>(sdk_version_fields()); }
std::string MetaInfo::version::getRest() const { return std::get<4>(sdk_version_fields()); }

// After logout the client lock is stopped and its lock() holds nothing; the
// mutex underneath is what a sign-in's resume waits for, so the folder is
// gone before a new sign-in can make it again.
bool client::hasSignedOutUser(const std::string& dataFolder) {
    os::recursive_mutex_lock held(details->lock);
    if (state.load() != SignedOut || details->signed_out_user == 0) return false;
    std::error_code failed;
    // Compares what the paths lead to, not their spelling, so a relative path to the same folder
    // matches. A path that does not exist sets the error code and gives false instead of an
    // exception.
    return std::filesystem::equivalent(dataFolder, details->data_folder, failed) && !failed;
}

bool client::removeSignedOutUserData(std::string& message) {
    // Held through the check and the deletion, so that a sign-in cannot resume between them.
    // Messages are appended to what the caller's string already holds.
    os::recursive_mutex_lock held(details->lock);
    if (state.load() != SignedOut) {
        message += "User is signed in!\n";
        return false;
    }
    if (details->signed_out_user == 0) {
        message += "No user has signed out!\n";
        return false;
    }
    // The user's folder is named after the id: for user 42 it is the folder 42 inside the data
    // folder.
    const std::string folder = os::file::join(details->data_folder, std::to_string(details->signed_out_user));
    if (!os::file::delete_dir(folder)) {
        message += fmt::format("Failed to delete folder: {}\n", folder);
        return false;
    }
    // Cleared only after the folder is gone, so a failed deletion can be tried again. A further
    // call after success reports that no user has signed out.
    details->signed_out_user = 0;
    return true;
}


}  // namespace dudovozi
