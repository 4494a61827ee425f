#include "dudovozi/background_thread.h"

#include <chrono>
#include <memory>

#include "dudovozi/networking.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/request.h"

namespace dudovozi {

void BackgroundData::request_stop() {
    {
        std::lock_guard<std::mutex> hold(wake_mutex);
        stop_requested = true;
    }
    wake.notify_all();
}

bool BackgroundData::wait_for_stop(uint32_t milliseconds) {
    std::unique_lock<std::mutex> hold(wake_mutex);
    return wake.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return stop_requested; });
}

void BackgroundThread::run(BackgroundData& data, os::thread_synchronizer& client_lock) {
    os::lower_current_thread_priority();
    os::name_current_thread("quillon backgrounder");
    for (;;) {
        userState state;
        {
            auto held = client_lock.lock();
            if (!held.owns_lock) return;
            state = data.state.load();
        }
        // Refreshing or offline only pauses the heartbeat: the thread lives
        // until the user's data is purged.
        if (state == Online && data.is_playing && data.is_playing()) send_heartbeat(data, client_lock);
        if (data.wait_for_stop(kHeartbeatIntervalMs)) return;
    }
}

void BackgroundThread::send_heartbeat(BackgroundData& data, os::thread_synchronizer& client_lock) {
    auto req = std::make_unique<request>(kHeartbeatPath);
    req->addHeader("X-LINK-DEVICE-ID", Borrow, data.device_id, Copy);
    // The reply may come after a purge destroyed `data`; it keeps only what
    // lives as long as the client.
    os::thread_synchronizer* lock = &client_lock;
    std::function<void(partnerEvent, const char*)> partner_event = data.partner_event;
    data.networking->send(std::move(req), [lock, partner_event](request*, Response& reply) {
        auto held = lock->lock();
        if (held.owns_lock && reply.code == 409 && partner_event) partner_event(StopPlayback, "Stop playback.");
    });
}

}  // namespace dudovozi
