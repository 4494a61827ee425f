#pragma once
// The anonymous session that lets the host browse and play without a user.
// It lives inside a client beside the signed-in session, with its own
// record, lock, token, folder "__guest" (database, "ev" events, "tr" tracks)
// and networking; every request it sends says it is a guest request.
//
// Threads: catalogue and reader calls are serialised by the guest lock;
// getTrackBytes and reportPosition take none. Reply and load callbacks run
// on HTTP worker or asset threads and report the parent client.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dudovozi/asset_manager.h"
#include "dudovozi/client.h"
#include "dudovozi/query.h"
#include "dudovozi/request.h"
#include "dudovozi/session.h"
#include "dudovozi/track_asset.h"

namespace dudovozi {

namespace guest_client {
enum Status : int32_t { Success = 0, Unauthorized = 1, RequestFailed = 2, TimedOut = 3 };
// statusCallback (client.h): the message is a static text.
}  // namespace guest_client

class GuestClient {
public:
    enum SearchType : int32_t { tracks = 0, labels = 1, artists = 2 };
    // Throws std::runtime_error "Unknown search type: '<n>'" for 3 or more.
    static const char* get_search_type(SearchType type);

    // The outcome of the token request, handed over on an HTTP worker
    // thread: the access token is set only with Success.
    using Completion = void (*)(void* waiter, guest_client::Status status, const char* message,
                                const std::string& access_token);

    GuestClient(client* parent, ClientDetails* parentDetails);
    // Stops the guest lock, drops the guest's objects, deletes the guest
    // folder (only when this session held it), then the record with its networking (which waits for the
    // requests still running and reports none of them).
    ~GuestClient();
    GuestClient(const GuestClient&) = delete;
    GuestClient& operator=(const GuestClient&) = delete;

    // Sends the client-credentials grant; `done` gets its outcome once.
    void init_guest_client(const std::string& clientSecret, void* waiter, Completion done);
    // Locks the guest folder, takes the token and makes the folder,
    // database, events, asset manager and analytics. False (logged) when the
    // folder is locked by another session (in this process or another one),
    // or when the database or the asset manager cannot be made; the session
    // is then unusable, and it removes nothing it did not lock.
    bool set_up_session(const std::string& access_token);

    std::atomic<bool>* search(SearchType type, const char* text, void* ud, queryCallback cb);
    std::atomic<bool>* search(queryCallback cb, void* ud, searchType type, const char* text, unsigned count,
                              const std::map<std::string, std::string>& params);
    std::atomic<bool>* query(queryCallback cb, void* ud, request* req);
    std::atomic<bool>* getGenres(void* ud, queryCallback cb, const std::map<std::string, std::string>& params,
                                 int page, int perPage);
    std::atomic<bool>* getTopNTracksForGenre(int genreId, void* ud, queryCallback cb, bool release, int page,
                                             int perPage, int n);

    void* getTrackReader(loadCallback loadCb, void* ud, long long trackId);
    void releaseTrackReader(void* reader);
    int getTrackBytes(void* reader, void* buffer, int position, int length, bool* end);
    std::string getStatusMsg(void* reader);
    void reportPosition(void* reader, int position);

    // Sends the request as it is; a 401 is reported as Unauthorized, the
    // guest token is never refreshed. The query's cancellation flag.
    std::atomic<bool>* perform_request(request* req, void* ud, queryCallback cb);

    StateField state{SignedOut};
    std::unique_ptr<ClientDetails> details;

private:
    client* parent;
    std::string folder;  // set once the session holds the folder's lock
    // "__guest.lock" beside the folder, held with flock while the session
    // lives: the folder is deleted at the end, so its lock cannot be inside.
    FolderLock folder_lock;
};

}  // namespace dudovozi
