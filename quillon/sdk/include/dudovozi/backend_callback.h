#pragma once
// The reply path of a signed-in client's queries: one token refresh hidden
// behind an HTTP 401, and the mapping of a reply to a query status, a JSON
// result and paging figures.
//
// Every query is reported exactly once: by its reply, at once by the state,
// when the client is stopping (LoginRequired), when the networking layer
// drops the request under its kill flag (CantConnect), and when the refresh
// it waits for fails (LoginRequired).

#include <atomic>
#include <memory>

#include "dudovozi/client_details.h"
#include "dudovozi/http_request.h"
#include "dudovozi/http_worker.h"
#include "dudovozi/query.h"

namespace dudovozi {

struct backendClientdata {
    backendClientdata(client* sdk_client, queryCallback function, void* user_data, ClientDetails* details)
        : sdk_client(sdk_client), function(function), user_data(user_data), details(details) {}

    client* sdk_client;  // a copy: a record may be reported while the client is being destroyed
    request* sent = nullptr;            // the request being answered; not owned
    std::unique_ptr<request> retry;     // the copy kept while a refresh runs
    bool refreshed = false;             // the token was refreshed for this query once already
    queryCallback function;
    void* user_data;
    ClientDetails* details;
    // Set by the caller; read on the thread that handles the reply.
    std::atomic<bool> cancelled{false};
};

// Answers at once by the state, or sends the request with the record; the
// record's cancellation flag, or null when the query was answered already.
// The caller holds the client lock (or found it stopped).
std::atomic<bool>* dispatch_query(ClientDetails& d, std::unique_ptr<backendClientdata> record,
                                  std::unique_ptr<request> req);

// Sends at once whatever the state, with no token refresh behind a 401
// (which is reported as `unauthorized`); for sessions that cannot refresh.
std::atomic<bool>* send_unrefreshed(ClientDetails& d, std::unique_ptr<backendClientdata> record,
                                    std::unique_ptr<request> req, query::status unauthorized);

// Refreshes the current user's tokens: the state goes Updating and the
// refresh grant is sent. The caller holds the client lock.
void start_token_refresh(ClientDetails& d);

// The networking layer's handler of a 401 to the user's token for every
// signed-in request outside the query path: the request is kept, once, to be
// sent again when the user is loaded after the refresh (which it starts
// unless one is running). False when the client is stopping or signed out.
bool refresh_behind_401(ClientDetails& d, request& answered, CompletionCallback& done);

// Sends again every request kept by refresh_behind_401, each for the last
// time; how many there were. The caller holds the client lock.
size_t resend_refresh_waiters(ClientDetails& d);

// Reports a query that got no reply and frees the record.
void report_unanswered(std::unique_ptr<backendClientdata> record, request* req, query::status status);

// The reply handler of a sent query; takes the record over. False when the
// client lock was refused (the query is then reported LoginRequired).
bool backendCallback(backendClientdata* record, request* req, Response& reply);

// Reports the reply and frees the record; `unauthorized` is the status of a
// 401. Always true.
bool backend_callback_helper(backendClientdata* record, request* req, Response& reply, query::status unauthorized);

}  // namespace dudovozi
