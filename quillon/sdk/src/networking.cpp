/*
 * Forwards each Networking call to an AsyncManager held behind a pointer, which keeps that class
 * out of the facade's own interface. The facade holds no request state itself; its own work is
 * limited to building the configuration, replacing null strings and pairing the two debugging
 * settings.
 */
#include "dudovozi/networking.h"

#include "dudovozi/http_manager.h"

namespace dudovozi {

// A derived class rather than an alias, because a nested class declared in advance cannot be
// defined as an alias.
class Networking::Impl : public AsyncManager {
public:
    using AsyncManager::AsyncManager;
};

namespace {

// A null address becomes an empty string, and settings not named here keep AsyncConfig's defaults.
AsyncConfig facadeConfig(const char* apiUrl, unsigned long timeout) {
    AsyncConfig config;
    config.api_url = apiUrl ? apiUrl : "";
    config.timeout = timeout;
    return config;
}

}  // namespace

Networking::Networking(const char* apiUrl, unsigned long timeout)
    : impl(std::make_unique<Impl>(facadeConfig(apiUrl, timeout))) {}

// Defaulted where Impl is complete, since unique_ptr needs the full type to delete it.
Networking::~Networking() = default;

void Networking::send(std::unique_ptr<request> req, CompletionCallback done) { impl->send(std::move(req), std::move(done)); }

void Networking::download(std::unique_ptr<request> req, ProgressFunction progress, CompletionCallback done) {
    impl->download(std::move(req), std::move(progress), std::move(done));
}

// Building a std::string from a null pointer is undefined, so the pointer overloads substitute "".
void Networking::add_header(const char* line) { impl->add_header(std::string(line ? line : "")); }
void Networking::add_header(const std::string& line) { impl->add_header(line); }
void Networking::add_header(const char* name, const char* value) {
    impl->add_header(std::string(name ? name : ""), std::string(value ? value : ""));
}
void Networking::add_header(const std::string& name, const std::string& value) { impl->add_header(name, value); }
bool Networking::remove_header(const char* nameOrLine) { return impl->remove_header(std::string(nameOrLine ? nameOrLine : "")); }
bool Networking::remove_header(const std::string& nameOrLine) { return impl->remove_header(nameOrLine); }
void Networking::set_authorization(const std::string& value) { impl->set_auth(value); }
void Networking::clear_authorization() { impl->clear_auth(); }
bool Networking::is_auth_set() { return impl->is_auth_set(); }

void Networking::enable_debugging(DebugCallback callback, void* data) {
    // The callback is in place before verbose output starts, so no early output misses it.
    impl->set_debug_callback(callback, data);
    impl->be_verbose(true);
}

void Networking::kill_requests() { impl->kill_requests(); }
void Networking::resume_requests() { impl->resume_requests(); }
size_t Networking::num_requests() { return impl->num_requests(); }
void Networking::set_low_speed_rate(unsigned long rate) { impl->set_low_speed_rate(rate); }
void Networking::set_low_speed_timeout(unsigned long seconds) { impl->set_low_speed_timeout(seconds); }
void Networking::set_ca_bundle_path(const std::string& path) { impl->set_ca_bundle_path(path); }
void Networking::set_route_analytics(analytics::route_analytics* analytics) { impl->set_route_analytics(analytics); }
analytics::route_analytics* Networking::get_route_analytics() { return impl->get_route_analytics(); }
void Networking::set_unauthorized_handler(UnauthorizedHandler handler) {
    impl->set_unauthorized_handler(std::move(handler));
}

}  // namespace dudovozi
