#pragma once
// The "quillon backgrounder" thread of a loaded user: once a second, while
// the user is Online and a track is playing, it tells the service that this
// device plays (the link heartbeat). A 409 reply means the account plays
// elsewhere and becomes a StopPlayback event. The thread keeps running while
// the user is Updating or Offline (it only stays quiet then) and ends when
// the client lock is stopped or request_stop is called.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "dudovozi/os_sync.h"
#include "dudovozi/session.h"

namespace dudovozi {

class Networking;

struct BackgroundData {
    BackgroundData(client*& sdk_client, Networking* networking, StateField& state, const char* device_id,
                   std::function<bool()> is_playing, std::function<void(partnerEvent, const char*)> partner_event)
        : sdk_client(sdk_client), networking(networking), state(state), device_id(device_id),
          is_playing(std::move(is_playing)), partner_event(std::move(partner_event)) {}

    client*& sdk_client;
    Networking* networking;
    StateField& state;       // read under the client lock in every pass
    const char* device_id;   // lives as long as the client
    std::function<bool()> is_playing;  // read without the client lock
    std::function<void(partnerEvent, const char*)> partner_event;

    // Ends the thread at once instead of at its next pass; any thread.
    void request_stop();
    // Waits up to `milliseconds`; true when a stop was requested.
    bool wait_for_stop(uint32_t milliseconds);

private:
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stop_requested = false;
};

struct BackgroundThread {
    static constexpr uint32_t kHeartbeatIntervalMs = 1000;
    static constexpr const char* kHeartbeatPath = "/my/link/heartbeat/";

    // The thread body; returns when the thread ends.
    static void run(BackgroundData& data, os::thread_synchronizer& client_lock);
    // Sends one heartbeat and returns at once; the reply is handled on an
    // HTTP worker thread under the client lock, and needs neither `data` nor
    // anything else that a purge destroys.
    static void send_heartbeat(BackgroundData& data, os::thread_synchronizer& client_lock);
};

}  // namespace dudovozi
