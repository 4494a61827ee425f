#pragma once
// The OAuth2 token requests and the flows that end in a loaded user. Every
// grant travels in the form body of the POST, never in the URL: URLs reach
// server and proxy logs.

#include <memory>
#include <string>

#include "dudovozi/client_details.h"
#include "dudovozi/request.h"

namespace dudovozi {

constexpr const char* kTokenPath = "/auth/o/token/";
constexpr const char* kProfilePath = "/my/account/";

std::unique_ptr<request> make_auth_code_request(const std::string& client_id, const std::string& redirect_uri,
                                                const char* code);
std::unique_ptr<request> make_refresh_request(const std::string& client_id, const std::string& refresh_token);
std::unique_ptr<request> make_resource_owner_request(const std::string& client_id, const char* client_secret,
                                                     const char* username, const char* password);

// One token request, then the profile, then the user loaded Online; a token
// request without a usable answer for a known user loads it Offline. The
// caller has moved the state to Updating.
void start_online_login_flow(ClientDetails& d, std::unique_ptr<request> token_request);
// Runs inside the token reply handler's hold of the client lock.
void start_offline_login_flow(ClientDetails& d);

// What the stored login files of the current user need, also while a resume
// knows only the user's id (its folder then follows from the id).
LoginFileDetails known_user_login_files(const ClientDetails& d);

}  // namespace dudovozi
