#pragma once
// One client of one music service: signs a user in over OAuth2, keeps the
// session alive and sends the user's queries. Outcomes of logins arrive
// through the partner-event callback, outcomes of queries through their
// query callback; nothing here throws for a failed request.
//
// Threads: login and logout run on the caller's thread; do not start two
// logins on one client at the same time. Replies are handled on HTTP worker
// threads under the client lock. Callbacks must not wait for another thread
// that needs the client.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dudovozi/config.h"
#include "dudovozi/query.h"
#include "dudovozi/request.h"
#include "dudovozi/session.h"
#include "dudovozi/track_asset.h"
#include "dudovozi/version.h"

namespace dudovozi {

class GuestClient;
class PlaylistManager;
namespace guest_client {
enum Status : int32_t;
using statusCallback = void (*)(Status status, const char* message, void* userData);
}  // namespace guest_client

// What a catalogue search looks for; the value crosses to JavaScript as is.
enum searchType : int32_t {
    SearchTracks = 0,
    SearchReleases = 1,
    SearchArtists = 2,
    SearchLabels = 3,
    SearchCharts = 4,
    SearchAll = 5,
};
// The name the search path carries; throws std::runtime_error
// "Unknown search type: '<n>'" for 6 or more.
const char* getSearchType(searchType type);
// "medium", "high", "lossless"; empty for any other value.
const char* streamingQualityName(streamingQuality quality);

class client {
public:
    struct details;

    // keyBlob (keyLength bytes) is the material the stored login files'
    // keys are made from; callback is required. Throws what a malformed
    // PartnerConfig throws (no client is made then).
    client(bool staging, const char* clientId, const void* keyBlob, int32_t keyLength, partnerEventCallback callback,
           void* userData, const char* redirectUri, const char* dataFolder);
    client(Environment environment, const char* clientId, const void* keyBlob, int32_t keyLength,
           partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder);
    client(PartnerConfig config, const char* clientId, const void* keyBlob, int32_t keyLength,
           partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder);
    // Stops the lock, then throws the user's data away; waits for the
    // background threads, never for a transfer.
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // While SignedOut only; otherwise nothing happens.
    void login(const char* code);
    void login();  // resume with the stored refresh token
    void login(const char* clientSecret, const char* username, const char* password);
    // Always ends with a LogoutUrl event.
    void logout();
    // Ends the client's traffic at once, while calls that still hold the
    // client finish: nothing more is sent, replies on their way are dropped,
    // a query waiting for a token refresh is told LoginRequired. The stored
    // login stays. Only destruction follows.
    void stop();

    // Takes the request over. Every query is reported exactly once through
    // `function`. The result is the query's cancellation flag, valid until
    // that report, or null when the query was answered before returning.
    std::atomic<bool>* query(queryCallback function, void* userData, request* req);

    // False when the client is stopping or no user is loaded.
    bool addOfflineFile(int64_t trackId, loadCallback callback, void* userData);
    void removeOfflineFile(int64_t trackId);

    // SignedOut while the client is stopping.
    userState getState() const;
    // Between Online and Offline only; true when the state is the asked one afterwards.
    bool goOnline();
    bool goOffline();

    static const char* getVersion();
    MetaInfo getInfo() const { return MetaInfo{}; }
    // Empty when no user is loaded.
    std::string getUsername() const;
    // The loaded user's limits: readers open at once, tracks the offline
    // locker holds; 0 while no user is loaded or the client is stopping.
    int getMaxOpenTracks() const;
    int getMaxOfflineTracks() const;

    // Catalogue. Requests are answered through cb exactly once; the result
    // is what query() returns.
    std::atomic<bool>* search(queryCallback cb, void* ud, searchType type, const char* text, unsigned count,
                              const std::map<std::string, std::string>& params);
    std::atomic<bool>* myStreamingQuality(queryCallback cb, void* ud, bool read, streamingQuality quality);

    // Tracks. A reader that cannot be opened now is reported through loadCb
    // (LoginRequired, UpdatingUser) with -1, -1 and a null reader.
    void* getTrackReader(loadCallback loadCb, void* ud, long long trackId);
    // Drops the stored copy first when it is of another quality.
    void* getTrackReaderForSpecifiedQuality(loadCallback loadCb, void* ud, long long trackId,
                                            streamingQuality quality);
    // 1 ".128k.", 2 ".256k.", 3 ".flac" in the stored quality text; 0 else.
    int getEncodingForTrack(long long trackId);
    void releaseTrackReader(void* reader);
    // Bytes copied, or the reader's negative codes. Any thread, no lock.
    int getTrackBytes(void* reader, void* buffer, int position, int length, bool* end);
    std::string getStatusMsg(void* reader);
    // Milliseconds; never waits.
    void reportPosition(void* reader, int position);

    // Offline locker. Without a loaded user these and the playlist pages
    // report at once: UpdatingUser during a sign-in, LoginRequired otherwise.
    void getOfflineTracks(queryCallback cb, void* ud);
    void searchOfflineTracks(queryCallback cb, void* ud, const char* text);

    // Playlists.
    std::atomic<bool>* createPlaylist(queryCallback cb, void* ud, const std::string& name);
    std::atomic<bool>* renamePlaylist(queryCallback cb, void* ud, long long playlistId, const std::string& name);
    std::atomic<bool>* deletePlaylist(queryCallback cb, void* ud, long long playlistId);
    std::atomic<bool>* addPlaylistTracks(queryCallback cb, void* ud, long long playlistId, long long trackId);
    std::atomic<bool>* addPlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                         const std::vector<long long>& trackIds);
    std::atomic<bool>* removePlaylistTracks(queryCallback cb, void* ud, long long playlistId, long long itemId);
    std::atomic<bool>* removePlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                            const std::vector<long long>& itemIds);
    std::atomic<bool>* reorderPlaylistTracks(queryCallback cb, void* ud, long long playlistId,
                                             const std::vector<std::pair<unsigned long, long long>>& items);
    void getPlaylists(queryCallback cb, void* ud, unsigned long page);
    void getPlaylistTracks(queryCallback cb, void* ud, long long playlistId, unsigned long page);

    // Guest mode. The guest counts as enabled only once its token, database
    // and asset manager exist. Enabling blocks up to 30 seconds without
    // holding the client lock; enabling and disabling are serialised.
    GuestClient& guest();  // throws std::runtime_error while guest mode is off
    bool isGuestModeEnabled() const;
    void enableGuestMode(const std::string& clientSecret, void* ud, guest_client::statusCallback cb);
    void disableGuestMode(void* ud, guest_client::statusCallback cb);

    // The loaded user's downloaded tracks; refused while a reader is open.
    bool removeOfflineStorage(std::string& message);

    // The user who signed out last through logout, while no one is signed in
    // again: whether dataFolder is this client's data folder and such a user
    // is known.
    bool hasSignedOutUser(const std::string& dataFolder);
    // Deletes that user's whole folder (profile, database, cached and locker
    // tracks, page caches, event and session files) while holding the client
    // lock's mutex, so no sign-in makes it anew meanwhile. False, with a line in message
    // ("User is signed in!", "No user has signed out!" or "Failed to delete
    // folder: " and the folder), when nothing or not all could be removed.
    bool removeSignedOutUserData(std::string& message);

    StateField state{SignedOut};
    std::unique_ptr<client::details> details;

private:
    void* open_track_reader(loadCallback loadCb, void* ud, long long trackId, bool qualityGiven,
                            streamingQuality quality);
    void report_playlist_adds(const std::vector<long long>& trackIds);
    // The loaded user's playlist manager; without one the query is answered
    // at once (see the offline locker) and null comes back.
    PlaylistManager* loaded_playlists(queryCallback cb, void* ud);
    void destroy_guest();

    // Owned here, written only under the details' guest-mode mutex; the
    // published pointer is what the lock-free readers see.
    std::unique_ptr<GuestClient> guest_session;
    std::atomic<GuestClient*> published_guest{nullptr};

    void build(PartnerConfig config, const char* clientId, const void* keyBlob, int32_t keyLength,
               partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder);
};

// The record's name outside the class, where `client::details` names the member.
using ClientDetails = struct client::details;

}  // namespace dudovozi
