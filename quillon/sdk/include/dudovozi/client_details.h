#pragma once
// The private record behind one client: its lock, services and identity, the
// signed-in user with the objects that exist only while a user is loaded,
// and the background thread. Filled and emptied by StateChange; read and
// written under the client lock except where state_change.h says otherwise.
//
// Data folder layout: "d.txt" device id (plain); "u.txt" last user and
// "v.txt" version marker (enciphered); one folder per user id holding
// "u.txt" (the profile as received), "r.txt" (refresh token, enciphered),
// "sqlite3.db", and the folders "ev" (events), "pl" (playlist pages) and
// "tr" (track files).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dudovozi/asset_manager.h"
#include "dudovozi/background_thread.h"
#include "dudovozi/client.h"
#include "dudovozi/data_store.h"
#include "dudovozi/events.h"
#include "dudovozi/json.h"
#include "dudovozi/os_sync.h"
#include "dudovozi/playback_analytics.h"
#include "dudovozi/playlist_manager.h"
#include "dudovozi/route_analytics.h"
#include "dudovozi/services.h"
#include "dudovozi/session.h"
#include "dudovozi/stored_logins.h"

namespace dudovozi {

struct backendClientdata;

// The version this SDK writes into "v.txt" and the User-Agent.
constexpr const char* kSdkVersion = "v2.8.6";

// The catalogue search that the client and its guest send alike.
std::unique_ptr<request> make_search_request(searchType type, const char* text, unsigned count,
                                             const std::map<std::string, std::string>& params);

struct UserRecord {
    int64_t id = 0;
    std::string username;
    json_unique_ptr profile;
    std::string user_folder;
    std::string events_folder;
    std::string playlists_folder;
    std::string tracks_folder;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<Events> events;
    std::unique_ptr<AssetManager> assets;
    std::unique_ptr<DataStore> playlist_store;
    std::unique_ptr<PlaylistManager> playlists;
};

// Kept for making the guest client later.
struct GuestSettings {
    partnerEventCallback callback = nullptr;
    void* user_data = nullptr;
    client* sdk_client = nullptr;
    PartnerConfig config;
};

// A signed-in request that met a 401 and waits for the token refresh to be
// sent again, with the completion it will answer.
struct RefreshWaiter {
    std::unique_ptr<request> again;
    CompletionCallback done;
};

struct client::details {
    details(client* owner, StateField& state, const char* client_id, const void* key_blob, int32_t key_length,
            partnerEventCallback callback, void* user_data, const char* redirect_uri, const char* data_folder,
            PartnerConfig config);
    // Purges the user's data, then frees everything.
    ~details();
    details(const details&) = delete;
    details& operator=(const details&) = delete;

    // What the stored login files need of this record.
    LoginFileDetails login_files() const;
    const std::string& api_url() const { return services.config.get(Config::api_url, empty); }

    os::thread_synchronizer lock;
    StateField& state;
    std::string device_id;
    std::string refresh_token;
    Services services;
    PaginatedResponseParser page_parser;
    client* sdk_client;
    std::unique_ptr<backendClientdata> pending_retry;
    std::vector<RefreshWaiter> refresh_waiters;
    // Set by client::stop: a grant answered after it still stores its token,
    // in the files of the user loaded then (a purge may follow at once).
    std::atomic<bool> stopped_for_release{false};
    LoginFileDetails released_login_files;
    std::string client_id;
    std::string key_blob;
    std::string redirect_uri;
    std::string data_folder;
    std::function<void(partnerEvent, const char*)> partner_event;
    UserRecord user;
    // The user logout signed out; 0 once another sign-in starts or the
    // folder has been removed. Written by sign-in starts, which hold no lock.
    std::atomic<int64_t> signed_out_user{0};
    GuestSettings guest_settings;
    std::unique_ptr<PlaybackAnalytics> play_analytics;
    analytics::route_analytics* route_analytics = nullptr;  // owned by the networking layer
    std::unique_ptr<BackgroundData> background_data;
    std::thread background_thread;
    // Serialises enabling and disabling guest mode; never taken while the
    // client lock is held.
    std::mutex guest_mode;

private:
    static inline const std::string empty;
};

// What the signed-in and the guest session do alike with one record; the
// caller holds the record's lock where a function takes none itself.
std::unique_ptr<PlaybackAnalytics> make_play_analytics(ClientDetails& d);
void close_track_reader(ClientDetails& d, void* reader);
int read_track_bytes(void* reader, void* buffer, int position, int length, bool* end);
std::string track_status_msg(ClientDetails& d, void* reader);  // takes the lock
void report_track_position(ClientDetails& d, void* reader, int position);  // never waits

}  // namespace dudovozi
