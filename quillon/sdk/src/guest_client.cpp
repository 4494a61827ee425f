// Guest mode: the anonymous token, the guest folder with its own database,
// events and asset manager, and the catalogue calls a guest may make.
#include "dudovozi/guest_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "dudovozi/backend_callback.h"
#include "dudovozi/client_details.h"
#include "dudovozi/login.h"
#include "dudovozi/os_file.h"
#include "dudovozi/state_change.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

// The timeout message in enableGuestMode spells out the 30 seconds, so change both together.
constexpr auto kTokenWait = std::chrono::seconds(30);

// Where the enabling thread waits for the token reply. The reply handler
// takes only this mutex, to hand the outcome over.
struct Waiter {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    guest_client::Status status = guest_client::RequestFailed;
    const char* message = "";
    std::string access_token;
};

// Runs in the reply handler, while raw points at a Waiter on the stack of enableGuestMode. The
// message is kept as a bare pointer, so it must outlive the call; token_reply passes string
// literals.
void hand_over(void* raw, guest_client::Status status, const char* message, const std::string& access_token) {
    auto* waiter = static_cast<Waiter*>(raw);
    std::lock_guard<std::mutex> hold(waiter->mutex);
    waiter->status = status;
    waiter->message = message;
    waiter->access_token = access_token;
    waiter->done = true;
    // Woken under the mutex: the waiter may go away as soon as it sees done.
    waiter->answered.notify_all();
}

// Every path calls done exactly once; a path that did not would leave the enabling thread waiting
// for the full timeout.
void token_reply(void* waiter, GuestClient::Completion done, Response& reply) {
    if (!reply.success) {
        // Only a 401 is reported as Unauthorized; other failed replies, such as a 500, become
        // RequestFailed.
        if (reply.code == 401)
            return done(waiter, guest_client::Unauthorized,
                        "Cannot get anonymous token! Unauthorized (wrong credentials)", std::string());
        return done(waiter, guest_client::RequestFailed, "Cannot get anonymous token!", std::string());
    }
    json_unique_ptr tree = util::parse_json(reply.body.c_str());
    if (!tree)
        return done(waiter, guest_client::RequestFailed, "Cannot get anonymous token, json could not be parsed!",
                    std::string());
    const json* access = tree->stringAtKey("access_token");
    const json* scope = tree->stringAtKey("scope");
    // A token is accepted only if its scope text contains "user:anon", so one without that scope
    // is refused even though the request itself succeeded.
    if (!access || !access->value.string || !scope || !scope->value.string ||
        !strstr(scope->value.string, "user:anon"))
        return done(waiter, guest_client::Unauthorized, "Cannot get anonymous token, anon_user or access not present!",
                    std::string());
    // The token is copied into a std::string for this call, since the JSON tree that owns the text
    // is freed on return.
    done(waiter, guest_client::Success, "Guest mode enabled", access->value.string);
}

// A real folder, not a link to one elsewhere.
bool is_real_dir(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The lock of the guest folder, or none when another session holds it (or
// the file cannot be made). flock's lock belongs to the descriptor, so a
// second session of this very process is refused as well.
FolderLock lock_guest_folder(const std::string& path) {
    // Close-on-exec keeps the descriptor out of programs this process starts; an inherited copy
    // would hold the lock after the session has ended.
    FolderLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Does not wait for the other holder. On refusal the local object goes out of scope and closes
    // its descriptor.
    if (lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return FolderLock();
    return lock;
}

}  // namespace

// The enum value is the index, so the names must stay in the enum's order. They are static, which
// allows search to borrow the pointer instead of copying the text.
const char* GuestClient::get_search_type(SearchType type) {
    static const char* const names[] = {"tracks", "labels", "artists"};
    // The unsigned cast catches negative values too: -1 becomes 4294967295.
    if (uint32_t(type) >= 3) throw std::runtime_error(fmt::format("Unknown search type: '{}'", int(type)));
    return names[type];
}

// The guest gets its own ClientDetails, with its own state and the callback from the guest
// settings, but takes over the parent's client id, key and data folder.
GuestClient::GuestClient(client* parent, ClientDetails* parentDetails) : parent(parent) {
    const GuestSettings& settings = parentDetails->guest_settings;
    details = std::make_unique<ClientDetails>(parent, state, parentDetails->client_id.c_str(),
                                              parentDetails->key_blob.data(), int32_t(parentDetails->key_blob.size()),
                                              settings.callback, settings.user_data,
                                              parentDetails->redirect_uri.c_str(),
                                              parentDetails->data_folder.c_str(), settings.config);
}

GuestClient::~GuestClient() {
    ClientDetails& d = *details;
    // Stopped first, so that calls which check owns_lock turn back instead of using objects about
    // to go.
    d.lock.stop();
    {
        // The raw mutex: the lock is stopped, and the objects go in this order.
        os::recursive_mutex_lock hold(static_cast<os::recursive_mutex&>(d.lock));
        // The asset manager was built on a reference to the store and so must go before it.
        // Resetting events joins its sender thread.
        d.play_analytics.reset();
        d.user.assets.reset();
        d.user.store.reset();
        d.user.events.reset();
        d.user = UserRecord{};
    }
    // The folder name is set only once the folder lock is held, so a guest that was refused the
    // lock does not delete the folder of the session using it. By now the database is closed.
    // folder_lock is a member and is released after this body, so no other session can enter
    // during the deletion.
    if (!folder.empty() && is_real_dir(folder) && !os::file::delete_dir(folder))
        (*d.services.logger)->warn("Failed to delete guest directory!");
    details.reset();
}

// Returns at once; the outcome comes later through done. The waiter must stay valid until then, or
// until this guest has been destroyed.
void GuestClient::init_guest_client(const std::string& clientSecret, void* waiter, Completion done) {
    ClientDetails& d = *details;
    d.user.id = 0;
    state = Online;
    auto req = std::make_unique<request>(kTokenPath);
    req->method = request::POST;
    // The secret goes in the form body: URLs end up in server and proxy logs.
    req->addFormUrlEncodedData("client_id", Borrow, d.client_id.c_str(), Copy);
    req->addFormUrlEncodedData("client_secret", Borrow, clientSecret.c_str(), Copy);
    req->addFormUrlEncodedData("grant_type", Borrow, "client_credentials", Borrow);
    d.services.networking.send(std::move(req),
                               [waiter, done](request*, Response& reply) { token_reply(waiter, done, reply); });
}

// Turns a received token into a working session. On false, parts may already exist, and the caller
// must destroy the guest, whose destructor clears them away.
bool GuestClient::set_up_session(const std::string& access_token) {
    ClientDetails& d = *details;
    auto held = d.lock.lock();
    if (!held.owns_lock) return false;
    ILogger& logger = *d.services.logger;
    const std::string guest_folder = os::file::join(d.data_folder, "__guest");
    // The lock file lies beside the folder, not in it, so deleting the folder leaves it in place.
    folder_lock = lock_guest_folder(guest_folder + ".lock");
    if (!folder_lock) {
        logger->error("(Guest) The guest folder {} is in use by another session", guest_folder);
        return false;
    }
    StateChange::to_fetched_tokens(d, access_token, std::string());
    // Added only after the token has arrived, so the token request goes out without these headers.
    d.services.networking.add_header("X-LINK-MODE", "guest");
    d.services.networking.add_header("X-LINK-GUEST-MODE-VERSION", "0.0.1");
    d.services.networking.add_header("X-LINK-APPID", d.client_id);
    UserRecord& user = d.user;
    // From here on the destructor deletes the folder, which is why this follows the lock check.
    folder = guest_folder;
    user.user_folder = folder;
    user.events_folder = os::file::join(folder, "ev");
    user.tracks_folder = os::file::join(folder, "tr");
    // The parent folder comes first because the other two lie inside it. A failure is only logged
    // here.
    for (const std::string* path : {&user.user_folder, &user.events_folder, &user.tracks_folder})
        if (!os::file::create_dir(*path, 0777)) logger->warn("(Guest) Failed to create directory: '{}'!", *path);
    try {
        // Built in order of dependence: the asset manager needs the store, and the analytics are
        // made from details once the user's parts are in place. An exception from any of them ends
        // in the handler below and makes the set-up fail.
        user.store = std::make_unique<DataStore>(logger, os::file::join(folder, "sqlite3.db"),
                                                 d.services.config.get(Config::db_size_limit, 0UL));
        StateField* guest_state = &state;
        // Reads nothing but the state, so the sender thread does not need the client lock to get
        // its answer. The state belongs to the guest and outlives the events object.
        user.events = std::make_unique<Events>(d.services, user.events_folder,
                                               [guest_state] { return guest_state->load() == Online; });
        AssetManager::Config config;
        config.folder = user.tracks_folder;
        config.extension = "trk";
        config.cache_capacity = 8;
        config.locker_capacity = 0;
        config.max_open_readers = 8;
        config.max_stream_quality = 0;
        config.full_track = false;
        user.assets = std::make_unique<AssetManager>(logger, d.services.networking, *user.store, d.lock, config);
        d.play_analytics = make_play_analytics(d);
        d.play_analytics->start_thread();
    } catch (const std::exception& failure) {
        logger->error("(Guest) Failed to set up the guest session: {}", failure.what());
        return false;
    }
    return true;
}

// Takes ownership of req straight away, so it is freed even if a later allocation throws. The
// callers in this class take the lock before they call it.
std::atomic<bool>* GuestClient::perform_request(request* req, void* ud, queryCallback cb) {
    std::unique_ptr<request> owned(req);
    auto record = std::make_unique<backendClientdata>(parent, cb, ud, details.get());
    return send_unrefreshed(*details, std::move(record), std::move(owned), query::Unauthorized);
}

std::atomic<bool>* GuestClient::search(SearchType type, const char* text, void* ud, queryCallback cb) {
    // Throws on an unknown type, before the lock is taken or a request exists.
    const char* name = get_search_type(type);
    auto held = details->lock.lock();
    auto req = std::make_unique<request>("/catalog/search/");
    req->addData("q", Borrow, text, Copy);
    req->addData("type", Borrow, name, Borrow);
    return perform_request(req.release(), ud, cb);
}

std::atomic<bool>* GuestClient::search(queryCallback cb, void* ud, searchType type, const char* text,
                                       unsigned count, const std::map<std::string, std::string>& params) {
    // The request is built without the lock; query takes it for the sending.
    std::unique_ptr<request> req = make_search_request(type, text, count, params);
    return query(cb, ud, req.release());
}

std::atomic<bool>* GuestClient::query(queryCallback cb, void* ud, request* req) {
    auto held = details->lock.lock();
    return perform_request(req, ud, cb);
}

std::atomic<bool>* GuestClient::getGenres(void* ud, queryCallback cb, const std::map<std::string, std::string>& params,
                                          int page, int perPage) {
    auto held = details->lock.lock();
    auto req = std::make_unique<request>("/catalog/genres/");
    // The text comes from a temporary string that dies at the end of the statement, so it has to
    // be copied.
    req->addData("page", Borrow, std::to_string(page).c_str(), Copy);
    req->addData("per_page", Borrow, std::to_string(perPage).c_str(), Copy);
    for (const auto& [name, value] : params) req->addData(name.c_str(), Copy, value.c_str(), Copy);
    return perform_request(req.release(), ud, cb);
}

std::atomic<bool>* GuestClient::getTopNTracksForGenre(int genreId, void* ud, queryCallback cb, bool release,
                                                      int page, int perPage, int n) {
    auto held = details->lock.lock();
    auto req = std::make_unique<request>(fmt::format("/catalog/genres/{}/top/{}/", genreId, n).c_str());
    req->addData("page", Borrow, std::to_string(page).c_str(), Copy);
    // A page never asks for more than the whole list: n = 10 with perPage = 50 asks for 10, n =
    // 100 with perPage = 50 asks for 50.
    req->addData("per_page", Borrow, std::to_string(std::min(n, perPage)).c_str(), Copy);
    // The type is sent for releases only; otherwise the parameter is left out altogether.
    if (release) req->addData("type", Borrow, "release", Borrow);
    return perform_request(req.release(), ud, cb);
}

// Returns null when the session has been stopped, has no asset manager or cannot open the track. A
// reader that is returned goes back through releaseTrackReader.
void* GuestClient::getTrackReader(loadCallback loadCb, void* ud, long long trackId) {
    ClientDetails& d = *details;
    auto held = d.lock.lock();
    if (!held.owns_lock || !d.user.assets) return nullptr;
    void* reader = d.user.assets->open_reader(trackId, PartnerLoadCallback{parent, loadCb, ud, trackId}, false, medium);
    // Analytics hear only of readers that did open.
    if (reader && d.play_analytics) d.play_analytics->opened(reader, false);
    return reader;
}

void GuestClient::releaseTrackReader(void* reader) {
    auto held = details->lock.lock();
    // Once the lock is stopped this does nothing, as the destructor is then taking the assets
    // down.
    if (held.owns_lock) close_track_reader(*details, reader);
}

// Passes on the reader alone and takes no lock at this point, so a read does not queue here behind
// calls that hold it.
int GuestClient::getTrackBytes(void* reader, void* buffer, int position, int length, bool* end) {
    return read_track_bytes(reader, buffer, position, length, end);
}

std::string GuestClient::getStatusMsg(void* reader) { return track_status_msg(*details, reader); }

void GuestClient::reportPosition(void* reader, int position) { report_track_position(*details, reader, position); }

// ---- on the client -----------------------------------------------------------

GuestClient& client::guest() {
    // Loaded once into a local, because a second load could return null after the check. The
    // reference is good only until guest mode is disabled.
    GuestClient* current = published_guest.load();
    if (!current) throw std::runtime_error("Cannot call guest() method while Guest mode is disabled!");
    return *current;
}

bool client::isGuestModeEnabled() const { return published_guest.load() != nullptr; }

// Blocks the calling thread until the token arrives or the wait runs out. The guest_mode mutex is
// held throughout, callbacks included, so that enabling and disabling never overlap; a callback
// must therefore not call either of them on the same thread.
void client::enableGuestMode(const std::string& clientSecret, void* ud, guest_client::statusCallback cb) {
    std::lock_guard<std::mutex> serial(details->guest_mode);
    {
        // Resumed before locking, since a lock that is still stopped would refuse.
        details->lock.resume();
        auto held = details->lock.lock();
        if (!held.owns_lock) return;
        if (guest_session) {
            if (cb) cb(guest_client::Success, "Already enabled", ud);
            return;
        }
    }
    // The wait runs without the client lock: the signed-in session's
    // downloads and replies go on meanwhile.
    auto pending = std::make_unique<GuestClient>(this, details.get());
    // Declared after pending and therefore destroyed before it, which is why the timeout path
    // resets pending by hand before it returns.
    Waiter waiter;
    pending->init_guest_client(clientSecret, &waiter, &hand_over);
    const auto deadline = std::chrono::steady_clock::now() + kTokenWait;
    bool answered = false;
    {
        std::unique_lock<std::mutex> hold(waiter.mutex);
        // The predicate covers a reply that came before the wait began as well as wake-ups without
        // a reply. The steady clock keeps the deadline independent of changes to the system time.
        answered = waiter.answered.wait_until(hold, deadline, [&] { return waiter.done; });
    }
    if (!answered) {
        // Destroying the guest's networking waits for the token request and
        // silences it, so nothing reaches the waiter after this.
        pending.reset();
        if (cb) cb(guest_client::TimedOut, "Request timed-out after 30s!", ud);
        return;
    }
    // Read without the mutex: done was seen under it, and the handler writes only once.
    guest_client::Status status = waiter.status;
    const char* message = waiter.message;
    // Runs only with a token in hand. A failure replaces the earlier success, so the callback
    // reports the session as a whole and not just the token.
    if (status == guest_client::Success && !pending->set_up_session(waiter.access_token)) {
        status = guest_client::RequestFailed;
        message = "Cannot set up the guest session!";
    }
    if (status != guest_client::Success) {
        // Also removes what a failed set-up left behind, including the guest folder if it had been
        // claimed.
        pending.reset();
    } else {
        guest_session = std::move(pending);
        // Published last, so guest() in another thread never returns a session that is still being
        // set up.
        published_guest = guest_session.get();
    }
    // Called after publishing, so on success the callback can already use guest().
    if (cb) cb(status, message, ud);
}

// Waits for an enabling call in progress, up to its whole token wait, because both hold
// guest_mode.
void client::disableGuestMode(void* ud, guest_client::statusCallback cb) {
    std::lock_guard<std::mutex> serial(details->guest_mode);
    auto held = details->lock.lock();
    if (!held.owns_lock) return;
    if (!guest_session) {
        if (cb) cb(guest_client::Success, "Already disabled", ud);
        return;
    }
    destroy_guest();
    if (cb) cb(guest_client::Success, "Guest mode disabled!", ud);
}

void client::destroy_guest() {
    // The reverse of enabling: the pointer is withdrawn first, so guest() throws instead of
    // handing out an object under destruction.
    published_guest = nullptr;
    // Runs the destructor, which stops the session, deletes its folder and then releases the
    // folder lock.
    guest_session.reset();
}

}  // namespace dudovozi
