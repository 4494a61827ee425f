#pragma once
// The two session types every part of the client speaks: where the signed-in
// user stands, and the outcomes the client reports to the embedding layer.

#include <atomic>
#include <cstdint>

namespace dudovozi {

class client;

enum userState : int32_t {
    SignedOut = 0,  // no user; queries answer LoginRequired
    Updating = 1,   // a login or a token refresh is under way; queries answer UpdatingUser
    Online = 2,     // a user is loaded and requests go to the service
    Offline = 3,    // a user is loaded; queries answer Offline
};

enum partnerEvent : int32_t {
    LoginSuccess = 0,   // "Login success."
    LoginRequired = 1,  // the authorize URL to open in a browser
    LoginError = 3,     // the text of the error that ended the login
    StopPlayback = 4,   // "Stop playback." (the account plays on another device)
    LogoutUrl = 5,      // the service's logout URL
};

// The client's state field. The event queue and the heartbeat read it without
// the client lock, so it is atomic; all else reads and writes it under that lock.
using StateField = std::atomic<userState>;

// Called on the thread that causes the event, often with the client lock
// held: it must not wait for another thread that needs the client. The
// message is valid only during the call.
using partnerEventCallback = void (*)(client* sdkClient, void* userData, partnerEvent event, const char* message);

}  // namespace dudovozi
