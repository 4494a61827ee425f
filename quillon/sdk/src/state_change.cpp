/*
 * Moves a client between signed out, updating and loaded, and builds or tears down the objects
 * that belong to one user. A sign-in passes through to_updating, to_fetched_tokens,
 * to_fetched_profile and to_user_loaded; a failed load and a logout both end in purge_user_data.
 * The state lives in ClientDetails, whose lock is held on entry and released for a while where a
 * thread is joined or callbacks may need it. Objects that already exist are kept, so a load can be
 * repeated after a token refresh.
 */
#include "dudovozi/state_change.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "dudovozi/asset_store.h"
#include "dudovozi/backend_callback.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"

namespace dudovozi {

namespace {

void stop_background_thread(ClientDetails& d) {
    if (!d.background_data) return;
    d.background_data->request_stop();
    {
        // The thread works with this same lock, so joining while holding it could wait forever.
        // The data is freed only after the join, because the thread runs on a reference to it.
        os::temporary_unlock released(d.lock);
        // Not joinable when the data was made but starting the thread threw.
        if (d.background_thread.joinable()) d.background_thread.join();
    }
    d.background_data.reset();
}

// A query that waits for a refresh which will not come is told so now.
void report_pending_retry(ClientDetails& d) {
    // Moved out first, so the query is reported once even if this runs again.
    std::unique_ptr<backendClientdata> pending = std::move(d.pending_retry);
    if (!pending) return;
    // The request is taken out of its client data because that is handed away, while the request
    // must stay alive until the call returns.
    std::unique_ptr<request> kept = std::move(pending->retry);
    report_unanswered(std::move(pending), kept.get(), query::LoginRequired);
}

// Requests waiting for a refresh of a user who is gone are not sent: their
// completions go unanswered, as for any request the purge kills.
void drop_refresh_waiters(ClientDetails& d) {
    std::vector<RefreshWaiter> waiting;
    // The client's list is emptied while the lock is still held; the waiters are then destroyed
    // without it.
    waiting.swap(d.refresh_waiters);
    os::temporary_unlock released(d.lock);
    waiting.clear();
}

// False when the schema-2 migration of the store could not be completed.
bool make_per_user_objects(ClientDetails& d) {
    ILogger& logger = *d.services.logger;
    UserRecord& user = d.user;
    const uint64_t db_limit = d.services.config.get(Config::db_size_limit, 0UL);
    const std::string db_path = os::file::join(user.user_folder, "sqlite3.db");
    // The store's schema steps run once, when this object opens the file; a
    // later load of the same user (a token refresh) keeps the store and must
    // not repeat them: the back-fill would record each file's padded length.
    if (!user.store) {
        user.store = std::make_unique<DataStore>(logger, db_path, db_limit);
        if (user.store->ran_migration(2)) {
            logger->debug("Adding size attribute to existing tracks");
            // A failure here fails the whole load, unlike the check for schema 4 below, which only
            // logs a warning.
            if (!AssetManager::db_add_size_column(*user.store, user.tracks_folder)) {
                logger->warn("Failed to add size attribute to existing tracks during migration to schema 2");
                return false;
            }
        }
        if (user.store->ran_migration(4) && !AssetStore::db_forget_padded_cache_sizes(*user.store, user.tracks_folder))
            logger->warn("Failed to check the recorded sizes of cached tracks");
    }
    if (!user.assets) {
        AssetManager::Config config;
        config.folder = user.tracks_folder;
        config.extension = "trk";
        config.cache_capacity = d.services.config.get(Config::track_cache_capacity, 0UL);
        config.locker_capacity = AssetManager::kDefaultLockerCapacity;
        config.max_open_readers = AssetManager::kDefaultMaxOpenReaders;
        config.max_stream_quality = 3;
        config.full_track = true;
        // Keeps references to the store and the client lock, so it has to be destroyed before the
        // store.
        user.assets = std::make_unique<AssetManager>(logger, d.services.networking, *user.store, d.lock, config);
    }
    // A second DataStore on the same database file, used by the playlists alone.
    if (!user.playlist_store) user.playlist_store = std::make_unique<DataStore>(logger, db_path, db_limit);
    if (!user.playlists) {
        ClientDetails* record = &d;
        user.playlists = std::make_unique<PlaylistManager>(
            d.services, *user.playlist_store, user.playlists_folder, d.page_parser, [record] {
                // While the lock is stopped owns_lock is false, so the answer is then "not
                // offline" whatever the state says.
                auto held = record->lock.lock();
                return held.owns_lock && record->state == Offline;
            });
    }
    return true;
}

// Made with the lock stopped: threads started here find the client closed
// until the load is complete.
void start_user_threads(ClientDetails& d) {
    UserRecord& user = d.user;
    ClientDetails* record = &d;
    if (!user.events)
        user.events = std::make_unique<Events>(d.services, user.events_folder,
                                               [record] { return record->state == Online; });
    if (!d.play_analytics) d.play_analytics = make_play_analytics(d);
    if (!d.route_analytics) {
        d.route_analytics = new analytics::route_analytics();
        d.services.networking.set_route_analytics(d.route_analytics);
    }
    if (!d.background_data) {
        d.background_data = std::make_unique<BackgroundData>(
            d.sdk_client, &d.services.networking, d.state, d.device_id.c_str(),
            [record] { return record->play_analytics && record->play_analytics->is_playing(); }, d.partner_event);
        // The thread gets references to the data and the lock, so the data is created first and
        // stays put until the join in stop_background_thread.
        d.background_thread = std::thread(BackgroundThread::run, std::ref(*d.background_data), std::ref(d.lock));
    }
}

}  // namespace

// The callbacks look up the user's events and assets at each call instead of binding them now.
// With no events object a payload is dropped, and with no assets an empty PlayEventData is
// returned.
std::unique_ptr<PlaybackAnalytics> make_play_analytics(ClientDetails& d) {
    ClientDetails* record = &d;
    PlayEventMetadata metadata{d.device_id, d.client_id,
                               d.services.config.get(Config::client_version, std::string()), kSdkVersion};
    return std::make_unique<PlaybackAnalytics>(
        d.services,
        [record](const std::string& uri, const std::string& payload) {
            if (record->user.events) record->user.events->send(uri, payload);
        },
        d.user.events_folder, metadata,
        [record](void* reader) {
            return record->user.assets ? record->user.assets->get_asset_data(reader) : PlayEventData{};
        });
}

const char* StateChange::error_message(int32_t error) {
    switch (error) {
        case TokenResponseInvalid: return "Token response invalid.";
        case TokenResponseParseFailed: return "Token response parse failed.";
        case ProfileUpdateFailed: return "Profile update failed.";
        case ProfileParseFailed: return "Profile parse failed.";
        case LoginFailed: return "Failed to login, check your credentials or user subscription plan!";
        case MigrationFailed: return "Failed to migrate database.";
        case UnknownError: return "Failed to login due to unknown error, please report this issue!";
        case TrackFolderInUse: return "Another process is using this user's downloaded tracks; close it and sign in again.";
        default: return "Unknown login error";
    }
}

std::string StateChange::authorize_url(const ClientDetails& d) {
    return fmt::format("{}/auth/o/authorize/?client_id={}&response_type=code&redirect_uri={}", d.api_url(),
                       d.client_id, d.redirect_uri);
}

// Takes the user apart in order of dependence: threads and requests first, then the objects that
// use a store, then the store. The lock is still stopped on return, and to_updating resumes it for
// the next sign-in.
void StateChange::purge_user_data(ClientDetails& d) {
    d.lock.stop();
    {
        // Released during the kill and the pause, so that threads waiting for the lock can move
        // on.
        os::temporary_unlock released(d.lock);
        d.services.networking.kill_requests();
        os::sleep(100);
    }
    stop_background_thread(d);
    // Goes before the assets and events, which its callbacks read.
    d.play_analytics.reset();
    d.state = SignedOut;
    d.user.assets.reset();
    {
        // Its thread asks the client lock whether the user is offline.
        os::temporary_unlock released(d.lock);
        d.user.playlists.reset();
    }
    d.user.store.reset();
    d.user.events.reset();
    d.user.playlist_store.reset();
    // The objects are already gone, so this clears the id, names, folders and profile without
    // deciding any order of destruction.
    d.user = UserRecord{};
    // Cleared before requests resume, so that none goes out with the old user's token.
    d.services.networking.clear_authorization();
    d.services.networking.resume_requests();
    // Left until the client is signed out and networking runs again, so completions find the final
    // state.
    report_pending_retry(d);
    drop_refresh_waiters(d);
}

// Unlike purge_user_data, this keeps the user's objects and folders; only the state changes and
// the waiting queries are settled before the login event is sent.
void StateChange::to_login_required(ClientDetails& d) {
    d.state = SignedOut;
    report_pending_retry(d);
    // Each hears the service's own refusal of the token it still carries.
    resend_refresh_waiters(d);
    d.partner_event(LoginRequired, authorize_url(d).c_str());
}

// The state is set before the lock is resumed, so threads let in again find Updating.
void StateChange::to_updating(ClientDetails& d, int64_t user_id) {
    d.state = Updating;
    d.lock.resume();
    d.user.id = user_id;
}

// An empty access token leaves the current authorization in place, while the refresh token is
// replaced in any case. It reaches the disk only in to_fetched_profile, once the user's id is
// known.
void StateChange::to_fetched_tokens(ClientDetails& d, const std::string& access_token,
                                    const std::string& refresh_token) {
    if (!access_token.empty()) d.services.networking.set_authorization("Bearer " + access_token);
    d.refresh_token = refresh_token;
}

void StateChange::to_fetched_profile(ClientDetails& d, const std::string& reply, json_unique_ptr profile) {
    const json* id = profile ? profile->intAtKey("id") : nullptr;
    // Nothing is stored without an integer id. For a new user the folder then stays empty, which
    // to_user_loaded reports as ProfileParseFailed.
    if (!id) return;
    UserRecord& user = d.user;
    user.id = id->value.integer;
    if (const json* name = profile->stringAtKey("username"); name && name->value.string)
        user.username = name->value.string;
    user.profile = std::move(profile);
    // Each user has a folder named by id: user 42 gets "42" in the data folder, with "ev", "pl"
    // and "tr" inside. The outer folder is created before those three.
    user.user_folder = os::file::join(d.data_folder, std::to_string(user.id));
    os::file::create_dir(user.user_folder, 0777);
    user.events_folder = os::file::join(user.user_folder, "ev");
    user.playlists_folder = os::file::join(user.user_folder, "pl");
    user.tracks_folder = os::file::join(user.user_folder, "tr");
    os::file::create_dir(user.events_folder, 0777);
    os::file::create_dir(user.playlists_folder, 0777);
    os::file::create_dir(user.tracks_folder, 0777);
    os::file::dump(os::file::join(user.user_folder, "u.txt"), reply, "wb");
    save_refresh_token(d.login_files(), d.refresh_token);
}

// Runs for a first login and again after a token refresh. Each failure goes through
// to_login_error, which also removes whatever was already built.
void StateChange::to_user_loaded(ClientDetails& d, userState target) {
    // Without a stored profile there is no folder to keep the user's data in.
    if (d.user.user_folder.empty()) return to_login_error(d, ProfileParseFailed);
    d.state = target;
    if (!save_last_user(d.login_files(), std::to_string(d.user.id)))
        (*d.services.logger)->warn("Failed to save last user {}", d.user.id);
    try {
        if (!make_per_user_objects(d)) return to_login_error(d, MigrationFailed);
    } catch (const AssetFolderInUse& failure) {
        (*d.services.logger)->error("Failed to load user {}: {}", d.user.id, failure.what());
        return to_login_error(d, TrackFolderInUse);
    } catch (const std::exception& failure) {
        (*d.services.logger)->error("Failed to load user {}: {}", d.user.id, failure.what());
        return to_login_error(d, UnknownError);
    }
    d.lock.stop();
    try {
        start_user_threads(d);
    } catch (const std::exception& failure) {
        (*d.services.logger)->error("Failed to start the threads of user {}: {}", d.user.id, failure.what());
        // Resumed before the error path, since purge_user_data stops the lock itself.
        d.lock.resume();
        return to_login_error(d, UnknownError);
    }
    d.lock.resume();
    // On a repeated load the analytics threads may already be running and are left alone.
    if (!d.play_analytics->is_active()) d.play_analytics->start_thread();
    if (d.route_analytics && !d.route_analytics->running()) d.route_analytics->start_thread();
    // The load after a refresh behind a 401 only sends the requests that
    // waited for it; the user was signed in all along.
    const bool refreshed = resend_refresh_waiters(d) > 0;
    // A query that was waiting for this login is sent in place of the LoginSuccess event.
    if (std::unique_ptr<backendClientdata> pending = std::move(d.pending_retry)) {
        std::unique_ptr<request> kept = std::move(pending->retry);
        dispatch_query(d, std::move(pending), std::move(kept));
        return;
    }
    if (!refreshed) d.partner_event(LoginSuccess, "Login success.");
}

// The purge comes first, so the receiver of the event finds a signed-out client and the pending
// query has already been answered.
void StateChange::to_login_error(ClientDetails& d, Error error) {
    purge_user_data(d);
    d.partner_event(LoginError, error_message(error));
}

void StateChange::to_logout(ClientDetails& d) {
    // Told before the purge, which destroys the object.
    if (d.play_analytics) d.play_analytics->logged_out();
    // The files are deleted before the purge because it clears the folder name needed for the
    // path. Downloaded tracks and the database stay on disk.
    if (!d.user.user_folder.empty()) {
        os::file::delete_file(os::file::join(d.data_folder, "u.txt"));
        os::file::delete_file(os::file::join(d.user.user_folder, "r.txt"));
    }
    purge_user_data(d);
}

}  // namespace dudovozi
