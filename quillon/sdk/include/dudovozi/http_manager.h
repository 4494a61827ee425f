#pragma once
// Starts one Worker thread per request and reaps finished ones on its own
// thread ("quillon http manager"). Nothing is queued or limited: each request
// runs at once. The kill flag stops the layer from sending and reporting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "dudovozi/http_worker.h"

namespace dudovozi {

class AsyncManager {
public:
    // The id which, found among the finished ones, ends the manager thread.
    static constexpr int32_t STOP_FLAG = 0;

    // The id after `last`: 1 after 2147483647, so STOP_FLAG is never used.
    static int32_t next_id(int32_t last);

    explicit AsyncManager(AsyncConfig config, analytics::route_analytics* analytics = nullptr);
    // Sets the kill flag and joins every worker; no callback is made for any
    // of them. Running transfers are abandoned at their next progress tick.
    ~AsyncManager();
    AsyncManager(const AsyncManager&) = delete;
    AsyncManager& operator=(const AsyncManager&) = delete;

    // A line is split at its first ':'; a line without one is stored as a name
    // with an empty value. An existing name keeps its value.
    void add_header(const std::string& line);
    void add_header(const std::string& name, const std::string& value);
    // By name, or by the name part of a whole line.
    bool remove_header(const std::string& nameOrLine);
    void clear_headers();
    std::vector<std::string> get_headers();
    void set_auth(const std::string& value);
    void clear_auth();
    bool is_auth_set();

    void be_verbose(bool verbose);
    void set_debug_callback(DebugCallback callback, void* data);
    void set_low_speed_rate(uint64_t rate);
    void set_low_speed_timeout(uint64_t seconds);
    void set_ca_bundle_path(const std::string& path);

    size_t num_requests();
    void kill_requests();
    void resume_requests();

    // While the kill flag is set the request is freed at once, unreported.
    void send(std::unique_ptr<request> req, CompletionCallback done = {});
    void download(std::unique_ptr<request> req, ProgressFunction progress, CompletionCallback done);

    // Takes the object over; one already held stays alive until the manager
    // ends, since running workers may still feed it.
    void set_route_analytics(analytics::route_analytics* analytics);
    analytics::route_analytics* get_route_analytics();

    // What a worker does with a 401 to the user's token (see
    // UnauthorizedHandler); set once, before the first request that carries
    // a token. Workers already running keep the handler they started with.
    void set_unauthorized_handler(UnauthorizedHandler handler);

    // Called on a worker's thread once it has reported (or dropped) its outcome.
    void worker_done_fn(int32_t id);

private:
    void start(Worker::Command command);
    void background_thread_start();

    std::mutex mutex;
    std::condition_variable wake;
    AsyncConfig config;
    Headers headers;
    std::atomic<bool> killFlag{false};
    int32_t lastId = 0;
    std::list<Worker> workers;
    std::queue<int32_t> finished;
    std::atomic<bool> stopped{false};
    std::thread thread;
    std::unique_ptr<analytics::route_analytics> analytics;
    std::vector<std::unique_ptr<analytics::route_analytics>> retiredAnalytics;
    std::shared_ptr<UnauthorizedHandler> unauthorized;
};

}  // namespace dudovozi
