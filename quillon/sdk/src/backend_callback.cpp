#include "dudovozi/backend_callback.h"

#include <utility>

#include "dudovozi/http_worker.h"
#include "dudovozi/login.h"
#include "dudovozi/networking.h"
#include "dudovozi/playlist_manager.h"
#include "dudovozi/state_change.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

void report(const backendClientdata& record, request* req, query::status status, const char* text, json* result,
            const PaginatedResponse& paging = PaginatedResponse{}) {
    if (!record.function) return;
    record.function(record.sdk_client, record.user_data, req, status, text, result, paging.next, paging.previous,
                    paging.count, paging.on_page, paging.page_index, paging.page_count);
}

// Held by the networking layer with the reply handler. When the layer lets
// the handler go without calling it (its kill flag dropped the request), the
// query is reported from here.
struct SentQuery {
    explicit SentQuery(std::unique_ptr<backendClientdata> record) : record(std::move(record)) {}
    SentQuery(const SentQuery&) = delete;
    SentQuery& operator=(const SentQuery&) = delete;
    ~SentQuery() {
        if (record) report_unanswered(std::move(record), kNullRequest, query::CantConnect);
    }
    std::unique_ptr<backendClientdata> record;
};

query::status error_status(int32_t code, query::status unauthorized) {
    switch (code) {
        case 400: return query::BadRequest;
        case 401: return unauthorized;
        case 403: return query::Forbidden;
        case 404: return query::NotFound;
        default: return query::HttpError;
    }
}

// A reply that carries nothing (a 204, or a 200 to an edit) succeeds without
// a result; one that carries text that is no JSON (an HTML error page of a
// proxy, a body cut short) is not the service's answer.
bool blank(const std::string& body) { return body.find_first_not_of(" \t\r\n") == std::string::npos; }

// Whether the networking layer gave this request the user's token: paths
// below the API and absolute URLs on the API's origin. A 401 from anywhere
// else says nothing of the token, and refreshing it would change nothing.
bool sent_with_token(const ClientDetails& d, const request* req) {
    const std::string url = req && req->url ? req->url : "";
    return !is_absolute_url(url) || is_api_host(url, d.api_url());
}

}  // namespace

void start_token_refresh(ClientDetails& d) {
    StateChange::to_updating(d, d.user.id);
    start_online_login_flow(d, make_refresh_request(d.client_id, d.refresh_token));
}

bool refresh_behind_401(ClientDetails& d, request& answered, CompletionCallback& done) {
    auto held = d.lock.lock();
    if (!held.owns_lock) return false;
    const userState state = d.state.load();
    if (state != Online && state != Offline && state != Updating) return false;
    std::unique_ptr<request> again = answered.copy();
    if (!again) return false;
    again->refreshed = true;
    again->reply_code = 0;
    d.refresh_waiters.push_back(RefreshWaiter{std::move(again), std::move(done)});
    // While Updating a refresh is already under way: the request waits for it.
    if (state != Updating) start_token_refresh(d);
    return true;
}

size_t resend_refresh_waiters(ClientDetails& d) {
    std::vector<RefreshWaiter> waiting;
    waiting.swap(d.refresh_waiters);
    for (RefreshWaiter& waiter : waiting) d.services.networking.send(std::move(waiter.again), std::move(waiter.done));
    return waiting.size();
}

void report_unanswered(std::unique_ptr<backendClientdata> record, request* req, query::status status) {
    if (record) report(*record, req, status, sendStatusToString(status), kNullJson);
}

std::atomic<bool>* dispatch_query(ClientDetails& d, std::unique_ptr<backendClientdata> record,
                                  std::unique_ptr<request> req) {
    const userState state = d.state.load();
    if (state != Online) {
        const query::status status = state == Updating  ? query::UpdatingUser
                                     : state == Offline ? query::Offline
                                                        : query::LoginRequired;
        report_unanswered(std::move(record), req.get(), status);
        return nullptr;
    }
    std::atomic<bool>* cancelled = &record->cancelled;
    record->sent = req.get();
    req->handles_unauthorized = true;
    auto sent = std::make_shared<SentQuery>(std::move(record));
    d.services.networking.send(std::move(req), [sent](request* answered, Response& reply) {
        backendCallback(sent->record.release(), answered, reply);
    });
    return cancelled;
}

std::atomic<bool>* send_unrefreshed(ClientDetails& d, std::unique_ptr<backendClientdata> record,
                                    std::unique_ptr<request> req, query::status unauthorized) {
    std::atomic<bool>* cancelled = &record->cancelled;
    record->sent = req.get();
    req->handles_unauthorized = true;
    auto sent = std::make_shared<SentQuery>(std::move(record));
    d.services.networking.send(std::move(req), [sent, unauthorized](request* answered, Response& reply) {
        backend_callback_helper(sent->record.release(), answered, reply, unauthorized);
    });
    return cancelled;
}

bool backendCallback(backendClientdata* raw, request* req, Response& reply) {
    std::unique_ptr<backendClientdata> record(raw);
    ClientDetails& d = *record->details;
    auto held = d.lock.lock();
    if (!held.owns_lock) {
        report_unanswered(std::move(record), req, query::LoginRequired);
        return false;
    }
    // Each query refreshes the token at most once: a 401 to the query sent
    // again after a refresh, or to a request that never carried the token,
    // is the answer.
    if (reply.code != 401 || record->refreshed || !sent_with_token(d, req)) {
        backend_callback_helper(record.release(), req, reply, query::Unauthorized);
        return true;
    }
    const userState state = d.state.load();
    if ((state == Online || state == Offline) && !d.pending_retry) {
        record->retry = req->copy();
        record->sent = nullptr;
        record->refreshed = true;
        d.pending_retry = std::move(record);
        start_token_refresh(d);
        return true;
    }
    const query::status status = state == Online || state == Offline || state == Updating ? query::UpdatingUser
                                 : state == SignedOut                                     ? query::LoginRequired
                                                                                          : query::Unauthorized;
    backend_callback_helper(record.release(), req, reply, status);
    return true;
}

bool backend_callback_helper(backendClientdata* raw, request* req, Response& reply, query::status unauthorized) {
    std::unique_ptr<backendClientdata> record(raw);
    json_unique_ptr tree = util::parse_json(reply.body.c_str());
    const bool cancelled = record->cancelled.load();
    if (reply.code >= 0 && reply.code <= 99) {
        report(*record, req, query::CantConnect, sendStatusToString(query::CantConnect), kNullJson);
    } else if (cancelled) {
        // A cancelled query is still answered once, without its result.
        report(*record, req, query::Unauthorized, sendStatusToString(query::Unauthorized), kNullJson);
    } else if (reply.code < 400) {
        if (!tree && !blank(reply.body)) {
            report(*record, req, query::HttpError, kUnreadableReply, kNullJson);
        } else if (!tree) {
            report(*record, req, query::Success, reply.body.c_str(), kNullJson);
        } else {
            const PaginatedResponse paging = record->details->page_parser.parse(tree);
            json* result = tree->arrayAtKey("results");
            report(*record, req, query::Success, reply.body.c_str(), result ? result : tree.get(), paging);
        }
    } else {
        report(*record, req, error_status(reply.code, unauthorized), reply.body.c_str(), tree.get());
    }
    return true;
}

std::atomic<bool>* client::query(queryCallback function, void* userData, request* req) {
    std::unique_ptr<request> owned(req);
    auto held = details->lock.lock();
    auto record = std::make_unique<backendClientdata>(details->sdk_client, function, userData, details.get());
    return dispatch_query(*details, std::move(record), std::move(owned));
}

}  // namespace dudovozi
