#pragma once
// The one door through which a client's HTTP requests go. Settings are made
// before the first request; completion callbacks run on worker threads and
// may send again. See http_manager.h for the kill flag.

#include <cstdint>
#include <memory>
#include <string>

#include "dudovozi/http_worker.h"

namespace dudovozi {

class Networking {
public:
    class Impl;

    // The manager thread starts at once; timeout is the whole-request limit
    // in seconds.
    Networking(const char* apiUrl, unsigned long timeout);
    ~Networking();
    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;

    void send(std::unique_ptr<request> req, CompletionCallback done);
    void download(std::unique_ptr<request> req, ProgressFunction progress, CompletionCallback done);

    void add_header(const char* line);
    void add_header(const std::string& line);
    void add_header(const char* name, const char* value);
    void add_header(const std::string& name, const std::string& value);
    bool remove_header(const char* nameOrLine);
    bool remove_header(const std::string& nameOrLine);
    // Callers pass "Bearer " and the access token.
    void set_authorization(const std::string& value);
    void clear_authorization();
    bool is_auth_set();

    // Verbose transfers copied to the callback (see curl_debug_callback).
    void enable_debugging(DebugCallback callback, void* data);
    void kill_requests();
    void resume_requests();
    size_t num_requests();
    void set_low_speed_rate(unsigned long rate);
    void set_low_speed_timeout(unsigned long seconds);
    void set_ca_bundle_path(const std::string& path);
    // The networking layer owns the object from then on.
    void set_route_analytics(analytics::route_analytics* analytics);
    analytics::route_analytics* get_route_analytics();
    // See AsyncManager::set_unauthorized_handler.
    void set_unauthorized_handler(UnauthorizedHandler handler);

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace dudovozi
