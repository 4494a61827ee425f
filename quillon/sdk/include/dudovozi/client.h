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
#include <memory>

#include "dudovozi/config.h"
#include "dudovozi/query.h"
#include "dudovozi/request.h"
#include "dudovozi/session.h"
#include "dudovozi/track_asset.h"

namespace dudovozi {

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

    StateField state{SignedOut};
    std::unique_ptr<client::details> details;

private:
    void build(PartnerConfig config, const char* clientId, const void* keyBlob, int32_t keyLength,
               partnerEventCallback callback, void* userData, const char* redirectUri, const char* dataFolder);
};

// The record's name outside the class, where `client::details` names the member.
using ClientDetails = struct client::details;

}  // namespace dudovozi
