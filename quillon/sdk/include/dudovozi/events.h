#pragma once
// The outgoing queue of API events of one client or guest session. Each event
// is written at once to its own enciphered file in the events folder, so it
// survives a restart; a sender thread posts the files one by one while the
// owner says sending is allowed, and deletes each as soon as its request has
// been handed to the networking layer (events are never sent twice).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dudovozi/crypto.h"
#include "dudovozi/services.h"

namespace dudovozi {

class Events {
public:
    // The folder must exist. Throws std::system_error ("thread constructor
    // failed") when the sender thread cannot be started.
    Events(Services& services, std::string folder, std::function<bool()> can_send);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Any thread; payload is a JSON text. An event that cannot be written is
    // logged and lost.
    void send(const std::string& uri, const std::string& payload);
    // Not from the sender thread, nor from can_send.
    void thread_stop();

    // The keys of an event file written at time t (the number in its name).
    static crypto::aes::cbc256::Keys keys_for_time(long long t);
    // The text a file holds before it is enciphered; empty when the payload
    // is not JSON.
    static std::string file_content(const std::string& uri, const std::string& payload);

private:
    void run();
    std::string next_file() const;
    void handle(const std::string& path);

    Services& services;
    std::string folder;
    std::function<bool()> can_send;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop_requested = false;
    std::thread sender;
};

}  // namespace dudovozi
