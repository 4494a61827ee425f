/*
 * Runs each accepted HTTP request on a worker of its own and keeps the settings and headers those
 * workers use. A request becomes a numbered worker in a list; when it is done it queues its
 * number, and one background thread takes it off the list and joins it. The settings are copied
 * into a worker when it starts, while the headers are shared by reference and guarded by their own
 * lock. Destruction raises both stop flags, wakes the background thread through a stop entry in
 * the same queue, and waits for the workers that are left.
 */
#include "dudovozi/http_manager.h"

#include <limits>

#include "dudovozi/os_thread.h"

namespace dudovozi {
namespace {

constexpr const char* kAuthorization = "Authorization";

// Accepts a bare name or a whole line: "Accept: text/plain" and "Accept" both give "Accept",
// because a missing colon makes substr take everything.
std::string nameOf(const std::string& nameOrLine) { return nameOrLine.substr(0, nameOrLine.find(':')); }

}  // namespace

// 5 gives 6, but 2147483647 gives 1, since adding one there would overflow a signed integer.
int32_t AsyncManager::next_id(int32_t last) {
    return last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
}

AsyncManager::AsyncManager(AsyncConfig settings, analytics::route_analytics* routeAnalytics)
    : config(std::move(settings)), analytics(routeAnalytics) {
    // Started in the body, not in the initialiser list, so that the members the thread uses are
    // already constructed.
    thread = std::thread(&AsyncManager::background_thread_start, this);
}

AsyncManager::~AsyncManager() {
    stopped = true;
    killFlag = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The background thread sleeps until the queue has an entry, so raising the flags alone
        // would not wake it.
        finished.push(STOP_FLAG);
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

// Splits at the first colon only, so "X-Time: 10:30" is stored as "X-Time" and " 10:30". The space
// stays with the value, and get_headers joins the two back into the same line.
void AsyncManager::add_header(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        add_header(line, "");
    } else {
        add_header(line.substr(0, colon), line.substr(colon + 1));
    }
}

void AsyncManager::add_header(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    headers.lines.emplace(name, value);
}

bool AsyncManager::remove_header(const std::string& nameOrLine) {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    return headers.lines.erase(nameOf(nameOrLine)) > 0;
}

void AsyncManager::clear_headers() {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    headers.lines.clear();
}

std::vector<std::string> AsyncManager::get_headers() {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    std::vector<std::string> lines;
    lines.reserve(headers.lines.size());
    for (const auto& [name, value] : headers.lines) lines.push_back(name + ":" + value);
    return lines;
}

void AsyncManager::set_auth(const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    // The old entry has to go first, because emplace does not overwrite an existing one.
    headers.lines.erase(kAuthorization);
    headers.lines.emplace(kAuthorization, value);
}

void AsyncManager::clear_auth() {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    headers.lines.erase(kAuthorization);
}

bool AsyncManager::is_auth_set() {
    std::lock_guard<std::recursive_mutex> lock(headers.mutex);
    return headers.lines.count(kAuthorization) > 0;
}

// Like the other setters of config, this reaches only requests started afterwards; running workers
// hold their own copy.
void AsyncManager::be_verbose(bool verbose) {
    std::lock_guard<std::mutex> lock(mutex);
    config.verbose = verbose;
}

void AsyncManager::set_debug_callback(DebugCallback callback, void* data) {
    std::lock_guard<std::mutex> lock(mutex);
    // A null callback is swapped for a silent one, so config.callback can be handed to libcurl
    // unchecked. Workers install it only when verbose is on as well.
    config.callback = callback ? callback : silent_debug_callback;
    config.debug_data = data;
    config.debug = true;
}

// Works together with the low speed timeout: libcurl gives up on a transfer that stays below this
// rate for that many seconds. A zero in either is not passed on to libcurl.
void AsyncManager::set_low_speed_rate(uint64_t rate) {
    std::lock_guard<std::mutex> lock(mutex);
    config.low_speed_rate = rate;
}

void AsyncManager::set_low_speed_timeout(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    config.low_speed_timeout = seconds;
}

void AsyncManager::set_ca_bundle_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    config.ca_bundle_path = path;
}

// Includes workers that have finished but that the background thread has not yet taken off the
// list.
size_t AsyncManager::num_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return workers.size();
}

void AsyncManager::kill_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    // Running workers hold a pointer to this flag and see it at their next check; start refuses
    // new requests until resume_requests clears it.
    killFlag = true;
}

void AsyncManager::resume_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    killFlag = false;
}

void AsyncManager::send(std::unique_ptr<request> req, CompletionCallback done) {
    start(Worker::Command{Worker::Send, std::move(req), {}, std::move(done)});
}

void AsyncManager::download(std::unique_ptr<request> req, ProgressFunction progress, CompletionCallback done) {
    start(Worker::Command{Worker::Download, std::move(req), std::move(progress), std::move(done)});
}

void AsyncManager::start(Worker::Command command) {
    std::lock_guard<std::mutex> lock(mutex);
    // A killed layer drops the request unreported; this and Worker::complete
    // are the only two places where an outcome can go unheard.
    if (killFlag || !command.request) return;
    lastId = next_id(lastId);
    const int32_t id = lastId;
    // The worker gets a plain pointer, and only for the paths that are analysed, so the object
    // behind it has to outlive the worker.
    analytics::route_analytics* feed = analytics && is_analysed_path(command.request->url) ? analytics.get() : nullptr;
    // The worker's thread may finish before emplace_back returns. Its call to worker_done_fn then
    // waits for the mutex held here, so its number is never queued before the worker is in the
    // list.
    workers.emplace_back(Worker::SyncData{id, [this](int finishedId) { worker_done_fn(finishedId); }, &killFlag, &stopped},
                         headers, config, std::move(command), feed, unauthorized);
}

void AsyncManager::set_route_analytics(analytics::route_analytics* routeAnalytics) {
    std::lock_guard<std::mutex> lock(mutex);
    // Without this check, passing the current object again would retire it and then own it a
    // second time.
    if (analytics.get() == routeAnalytics) return;
    // Running workers may still hold a plain pointer to the old object, so it is kept instead of
    // destroyed.
    if (analytics) retiredAnalytics.push_back(std::move(analytics));
    analytics.reset(routeAnalytics);
}

void AsyncManager::set_unauthorized_handler(UnauthorizedHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    // Each worker takes a share of the handler at its start, so replacing it here does not pull it
    // from under a running request.
    unauthorized = handler ? std::make_shared<UnauthorizedHandler>(std::move(handler)) : nullptr;
}

analytics::route_analytics* AsyncManager::get_route_analytics() {
    std::lock_guard<std::mutex> lock(mutex);
    return analytics.get();
}

void AsyncManager::worker_done_fn(int32_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // During destruction nobody needs the number any more: the workers left in the list are
        // joined in one go.
        if (stopped) return;
        finished.push(id);
    }
    wake.notify_one();
}

void AsyncManager::background_thread_start() {
    os::lower_current_thread_priority();
    os::name_current_thread("quillon http manager");
    while (!stopped) {
        // Declared outside the locked block so that the worker is destroyed, and thereby joined,
        // only after the mutex is released. Joining under the lock would deadlock with a worker
        // waiting for it in worker_done_fn.
        std::list<Worker> reaped;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return !finished.empty(); });
            const int32_t id = finished.front();
            finished.pop();
            if (id == STOP_FLAG) break;
            for (auto it = workers.begin(); it != workers.end(); ++it) {
                if (it->id() == id) {
                    // Splicing moves the list node itself, so the worker keeps its address while
                    // its thread is still using it.
                    reaped.splice(reaped.end(), workers, it);
                    break;
                }
            }
        }
        // Joined outside the lock: the worker may still be leaving worker_done_fn.
    }
    std::list<Worker> remaining;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapped out under the lock but joined when remaining goes out of scope, after the lock
        // is gone, for the same reason as in the loop.
        remaining.swap(workers);
    }
}

}  // namespace dudovozi
