#pragma once
// The transitions that move a client between its four states and build up or
// tear down the user's data on disk and in memory.
//
// Callers hold the client lock once (a reply handler, logout) or, at
// destruction, the bare mutex once: a purge gives that hold up while it
// cancels requests and joins the background and playlist threads, which may
// be waiting for it.

#include <cstdint>
#include <string>

#include "dudovozi/client_details.h"
#include "dudovozi/json.h"
#include "dudovozi/session.h"

namespace dudovozi {

struct StateChange {
    // Every error is reported as LoginError with its message.
    enum Error : int32_t {
        TokenResponseInvalid = 3,
        TokenResponseParseFailed = 4,
        ProfileUpdateFailed = 12,
        ProfileParseFailed = 13,
        LoginFailed = 14,
        MigrationFailed = 15,
        UnknownError = 16,
        TrackFolderInUse = 17,
    };
    // "Unknown login error" for a value outside the table.
    static const char* error_message(int32_t error);

    // Drops the user and every per-user object; SignedOut; lock left stopped.
    // A query still waiting for a refresh is reported LoginRequired.
    static void purge_user_data(ClientDetails& d);
    // SignedOut without a purge; LoginRequired with the authorize URL.
    static void to_login_required(ClientDetails& d);
    static void to_updating(ClientDetails& d, int64_t user_id);
    // An empty access token sets only the refresh token.
    static void to_fetched_tokens(ClientDetails& d, const std::string& access_token,
                                  const std::string& refresh_token);
    // Nothing changes for a profile without an integer "id".
    static void to_fetched_profile(ClientDetails& d, const std::string& reply, json_unique_ptr profile);
    // Online or Offline; makes only what is missing, then re-sends the query
    // waiting for a refresh or emits LoginSuccess.
    static void to_user_loaded(ClientDetails& d, userState target);
    static void to_login_error(ClientDetails& d, Error error);
    static void to_logout(ClientDetails& d);

    // The authorize URL of the LoginRequired event.
    static std::string authorize_url(const ClientDetails& d);
};

}  // namespace dudovozi
