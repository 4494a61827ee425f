/*
 * Signs users in by trading an authorization code, a password or a stored refresh token for fresh
 * tokens, then fetching the profile. Each login overload moves the client to updating and sends a
 * grant through start_online_login_flow; on_token_reply takes over the tokens and requests the
 * profile, and on_profile_reply finishes with the user loaded online. If the token service fails
 * for a known user, the profile cached in u.txt is used offline instead. Replies arrive later, so
 * both handlers take the client's lock first and change no sign-in state unless they own it.
 */
#include "dudovozi/login.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dudovozi/os_file.h"
#include "dudovozi/state_change.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

// The text before the version's second point: "v2.8" of "v2.8.6".
std::string major_minor(const std::string& version) {
    // With fewer than two points the second position is npos and substr returns the whole string,
    // so "v2" stays "v2".
    const size_t first = version.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : version.find('.', first + 1);
    return version.substr(0, second);
}

std::unique_ptr<request> token_request() {
    auto req = std::make_unique<request>(kTokenPath);
    req->method = request::POST;
    // A refused grant is the sign-in's answer, never a reason to refresh.
    req->handles_unauthorized = true;
    req->answered_when_killed = true;
    return req;
}

// Walks the linked form fields, and the first one named grant_type decides. A null request or an
// empty form is no refresh grant. A 400 reply needs this distinction, because only a refused
// refresh token may send the user back to a new login.
bool is_refresh_grant(const request* sent) {
    for (const httpData* field = sent ? sent->formData : nullptr; field; field = field->next)
        if (field->name && !strcmp(field->name, "grant_type"))
            return field->value && !strcmp(field->value, "refresh_token");
    return false;
}

void on_profile_reply(ClientDetails& d, Response& reply) {
    auto held = d.lock.lock();
    if (!held.owns_lock) return;
    if (!reply.success) return StateChange::to_login_error(d, StateChange::ProfileUpdateFailed);
    json_unique_ptr profile = util::parse_json(reply.body.c_str());
    if (!profile) return StateChange::to_login_error(d, StateChange::ProfileParseFailed);
    // The raw body is handed over beside the parsed tree, and the profile goes in before the user
    // is declared loaded.
    StateChange::to_fetched_profile(d, reply.body, std::move(profile));
    StateChange::to_user_loaded(d, Online);
}

// A service that rotates refresh tokens has made the stored one worthless
// by the time its grant answers: the new one goes to disk before anything
// else happens, so that a process killed from then on still resumes. Only a
// known user has one stored. The caller holds the client's mutex.
void store_refreshed_token(ClientDetails& d, const LoginFileDetails& files, const std::string& token) {
    if (files.user_id == 0 || token.empty()) return;
    if (!save_refresh_token(files, token))
        (*d.services.logger)->warn("Failed to save the refreshed token of user {}", files.user_id);
}

// The refresh token of a successful grant reply, or "".
std::string granted_refresh_token(const Response& reply) {
    if (!reply.success) return {};
    json_unique_ptr tokens = util::parse_json(reply.body.c_str());
    const json* refresh = tokens ? tokens->stringAtKey("refresh_token") : nullptr;
    const json* access = tokens ? tokens->stringAtKey("access_token") : nullptr;
    // Both tokens must be present: a reply with a refresh token but no access token yields "", and
    // store_refreshed_token then leaves the stored file as it is.
    return refresh && refresh->value.string && access && access->value.string ? refresh->value.string : "";
}

// Sorts the reply into success, a 400 refusal, or another failure. Success continues with the
// profile request, a refusal ends the attempt, and another failure falls back to the cached login
// when the user's id is known.
void on_token_reply(ClientDetails& d, request* sent, Response& reply) {
    auto held = d.lock.lock();
    if (!held.owns_lock) {
        // A client stopped for its release while the grant was under way
        // sends nothing more, but keeps the login the service now expects.
        if (d.stopped_for_release) {
            // The qualified call locks the underlying recursive mutex directly, because the
            // ordinary lock() has just declined ownership while store_refreshed_token still
            // requires the mutex to be held.
            d.lock.recursive_mutex::lock();
            store_refreshed_token(d, d.released_login_files, granted_refresh_token(reply));
            d.lock.recursive_mutex::unlock();
        }
        return;
    }
    if (reply.success) {
        json_unique_ptr tokens = util::parse_json(reply.body.c_str());
        if (!tokens) return StateChange::to_login_error(d, StateChange::TokenResponseParseFailed);
        const json* access = tokens->stringAtKey("access_token");
        const json* refresh = tokens->stringAtKey("refresh_token");
        if (!access || !access->value.string || !refresh || !refresh->value.string)
            return StateChange::to_login_error(d, StateChange::TokenResponseInvalid);
        // The token saved next is read back from the record, so the record must take over the new
        // tokens first.
        StateChange::to_fetched_tokens(d, access->value.string, refresh->value.string);
        store_refreshed_token(d, known_user_login_files(d), d.refresh_token);
        // The callback holds a bare pointer, so the record must outlive the pending request.
        ClientDetails* record = &d;
        auto profile = std::make_unique<request>(kProfilePath);
        profile->handles_unauthorized = true;
        d.services.networking.send(std::move(profile),
                                   [record](request*, Response& reply) { on_profile_reply(*record, reply); });
        return;
    }
    if (reply.code == 400) {
        // A 400 to a code or password grant is a plain failed login. For a refresh grant the error
        // text decides: "invalid_grant" asks for a new login, while another text, or a body that
        // does not parse, is reported as LoginFailed.
        if (is_refresh_grant(sent)) {
            json_unique_ptr error = util::parse_json(reply.body.c_str());
            const json* text = error && error->type == json::Object && error->child ? error->stringAtKey("error")
                                                                                   : nullptr;
            if (text && text->value.string && !strcmp(text->value.string, "invalid_grant")) {
                if (!d.user.user_folder.empty()) os::file::delete_file(os::file::join(d.user.user_folder, "r.txt"));
                return StateChange::to_login_required(d);
            }
        }
        return StateChange::to_login_error(d, StateChange::LoginFailed);
    }
    // A reply such as 503 says nothing against the stored login, so a known user carries on
    // offline. Without a known id there is no cached profile to look for, and the error is
    // reported.
    if (d.user.id != 0) return start_offline_login_flow(d);
    (*d.services.logger)->warn("Error while trying to fetch tokens, code: {}, message: {}", reply.code, reply.body);
    StateChange::to_login_error(d, StateChange::UnknownError);
}

}  // namespace

// Fills in the folder from the id: data folder "/data" and id 42 give "/data/42". With id 0 the
// folder may stay empty, which store_refreshed_token tolerates because it returns early for that
// id.
LoginFileDetails known_user_login_files(const ClientDetails& d) {
    LoginFileDetails files = d.login_files();
    // A resume knows the user's id before it has loaded the user.
    if (files.user_folder.empty() && files.user_id != 0)
        files.user_folder = os::file::join(d.data_folder, std::to_string(files.user_id));
    return files;
}

// The client id and redirect address are borrowed, so those strings must outlive the request;
// login passes the ones kept in details. The code belongs to login's caller and is copied.
std::unique_ptr<request> make_auth_code_request(const std::string& client_id, const std::string& redirect_uri,
                                                const char* code) {
    auto req = token_request();
    req->addFormUrlEncodedData("client_id", Borrow, client_id.c_str(), Borrow);
    req->addFormUrlEncodedData("code", Borrow, code, Copy);
    req->addFormUrlEncodedData("redirect_uri", Borrow, redirect_uri.c_str(), Borrow);
    req->addFormUrlEncodedData("grant_type", Borrow, "authorization_code", Borrow);
    return req;
}

// The refresh token is copied because the record's own token can be replaced while this request
// still exists.
std::unique_ptr<request> make_refresh_request(const std::string& client_id, const std::string& refresh_token) {
    auto req = token_request();
    req->addFormUrlEncodedData("client_id", Borrow, client_id.c_str(), Borrow);
    req->addFormUrlEncodedData("refresh_token", Borrow, refresh_token.c_str(), Copy);
    req->addFormUrlEncodedData("grant_type", Borrow, "refresh_token", Borrow);
    return req;
}

std::unique_ptr<request> make_resource_owner_request(const std::string& client_id, const char* client_secret,
                                                     const char* username, const char* password) {
    auto req = token_request();
    req->addFormUrlEncodedData("client_id", Borrow, client_id.c_str(), Borrow);
    req->addFormUrlEncodedData("client_secret", Borrow, client_secret, Copy);
    req->addFormUrlEncodedData("username", Borrow, username, Copy);
    req->addFormUrlEncodedData("password", Borrow, password, Copy);
    req->addFormUrlEncodedData("grant_type", Borrow, "password", Borrow);
    return req;
}

// Expects the client to be in the updating state already. The stored version is checked before the
// grant goes out, and the grant is sent whatever that check finds.
void start_online_login_flow(ClientDetails& d, std::unique_ptr<request> token) {
    const LoginFileDetails files = d.login_files();
    const std::string stored = load_latest_version(files);
    // If kSdkVersion were "v2.8.6", a stored "v2.8.3" contains "v2.8" and keeps the cached login,
    // while "v2.7.9" or an empty string does not. A mere patch difference also leaves the saved
    // version untouched.
    if (stored != kSdkVersion && stored.find(major_minor(kSdkVersion)) == std::string::npos) {
        // Logins stored by another minor version are not trusted.
        const std::string last_user = load_last_user(files);
        if (!last_user.empty()) {
            const std::string folder = os::file::join(d.data_folder, last_user);
            os::file::delete_file(os::file::join(folder, "u.txt"));
            // The token request was built before this point with its own copy of the token, so
            // deleting the file does not disturb a resume in progress.
            os::file::delete_file(os::file::join(folder, "r.txt"));
        }
        if (!save_latest_version(files, kSdkVersion))
            (*d.services.logger)->warn("Failed to save latest version {} to v.txt", kSdkVersion);
    }
    ClientDetails* record = &d;
    d.services.networking.send(std::move(token),
                               [record](request* sent, Response& reply) { on_token_reply(*record, sent, reply); });
}

// A missing, empty or unparsable u.txt does not stop the flow: the user still ends up loaded
// offline, just without a profile taken from disk.
void start_offline_login_flow(ClientDetails& d) {
    const std::string folder = os::file::join(d.data_folder, std::to_string(d.user.id));
    os::file::read_result stored = os::file::read(os::file::join(folder, "u.txt"));
    if (stored.buffer && stored.count > 0) {
        json_unique_ptr profile = util::parse_json(stored.buffer.get());
        if (profile) StateChange::to_fetched_profile(d, std::string(stored.buffer.get()), std::move(profile));
    }
    StateChange::to_user_loaded(d, Offline);
}

// Does nothing unless the client is signed out, so a second call during a sign-in starts no second
// grant. The id passed on is 0 because the user is unknown until the profile arrives.
void client::login(const char* code) {
    if (state != SignedOut) return;
    details->signed_out_user = 0;
    StateChange::to_updating(*details, 0);
    start_online_login_flow(*details, make_auth_code_request(details->client_id, details->redirect_uri, code));
}

void client::login(const char* clientSecret, const char* username, const char* password) {
    if (state != SignedOut) return;
    details->signed_out_user = 0;
    StateChange::to_updating(*details, 0);
    start_online_login_flow(*details,
                            make_resource_owner_request(details->client_id, clientSecret, username, password));
}

// Resumes the last user without asking for credentials. It needs a last user with a numeric name,
// a cached profile that parses and a stored refresh token; if one is lacking, the client goes to
// login required and no request is sent.
void client::login() {
    if (state != SignedOut) return;
    ClientDetails& d = *details;
    const LoginFileDetails files = d.login_files();
    const std::string last_user = load_last_user(files);
    int64_t user_id = 0;
    if (!last_user.empty()) {
        os::file::read_result profile = os::file::read(os::file::join(os::file::join(d.data_folder, last_user), "u.txt"));
        if (profile.buffer && util::parse_json(profile.buffer.get())) {
            errno = 0;
            char* end = nullptr;
            const long long parsed = std::strtoll(last_user.c_str(), &end, 10);
            // The whole name must be a number: "42" gives 42, while "42a" leaves a rest and a too
            // large number sets errno, and both keep the id at 0.
            if (errno == 0 && end != last_user.c_str() && *end == '\0') user_id = parsed;
        }
    }
    const std::string refresh = user_id != 0 ? load_refresh_token(files, user_id) : std::string();
    if (refresh.empty()) return StateChange::to_login_required(d);
    d.signed_out_user = 0;
    StateChange::to_updating(d, user_id);
    // There is no access token yet, hence the empty string. The refresh token must be in the
    // record before the next line builds the request from it.
    StateChange::to_fetched_tokens(d, std::string(), refresh);
    start_online_login_flow(d, make_refresh_request(d.client_id, d.refresh_token));
}

void client::logout() {
    {
        auto held = details->lock.lock();
        if (held.owns_lock) {
            // Read before the state change, so the id survives whatever to_logout does to the
            // user.
            const int64_t leaving = details->user.id;
            StateChange::to_logout(*details);
            if (leaving != 0) details->signed_out_user = leaving;
        }
    }
    // Sent after the lock's scope has closed, so the partner's handler does not run under this
    // lock, and sent even when the lock was not owned.
    details->partner_event(LogoutUrl, fmt::format("{}/auth/logout/", details->api_url()).c_str());
}

}  // namespace dudovozi
