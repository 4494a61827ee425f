/*
 * Fetches the list of playlists and their tracks page by page, keeps each page as a file and
 * answers through callbacks. Calls queue a task; a worker thread makes one job per id, with one
 * request in flight, and later callers for that id join it. A changed resource is fetched anew,
 * page after page, while an unchanged or unreachable one is answered from the files. Locks are
 * taken in the order life, jobs_mutex, queue_mutex. Callbacks can run with jobs_mutex held: they
 * may queue more requests but must not destroy the manager.
 */
#include "dudovozi/playlist_manager.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dudovozi/etags.h"
#include "dudovozi/http_request.h"
#include "dudovozi/logger.h"
#include "dudovozi/networking.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/services.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

constexpr const char* PER_PAGE = "20";

// A JSON integer as a page figure: anything outside 0..INT32_MAX is no figure.
bool to_count(const json* node, int32_t& out) {
    if (!node || node->value.integer < 0 || node->value.integer > INT32_MAX) return false;
    out = static_cast<int32_t>(node->value.integer);
    return true;
}

// "index/count"; a part that is not a plain non-negative number stays 0.
void parse_page_text(const char* text, int32_t& index, int32_t& count) {
    // "3/7" sets both figures, "3" the index alone and "x/7" neither. On overflow strtoll returns
    // its own limit, so the range test catches that too.
    char* end = nullptr;
    long long first = std::strtoll(text, &end, 10);
    if (end == text || first < 0 || first > INT32_MAX) return;
    index = static_cast<int32_t>(first);
    if (*end != '/') return;
    const char* rest = end + 1;
    long long second = std::strtoll(rest, &end, 10);
    if (end == rest || second < 0 || second > INT32_MAX) return;
    count = static_cast<int32_t>(second);
}

}  // namespace

PaginatedResponse parse_paginated_response(const json* tree, const char* api_url) {
    PaginatedResponse paging;
    if (!tree || tree->type != json::Object) return paging;
    if (const json* next = tree->stringAtKey("next"); next && next->value.string)
        paging.next = util::get_removed_api_url(next->value.string, api_url);
    if (const json* previous = tree->stringAtKey("previous"); previous && previous->value.string)
        paging.previous = util::get_removed_api_url(previous->value.string, api_url);
    int32_t count = 0, per_page = 0;
    const bool has_count = to_count(tree->intAtKey("count"), count);
    const bool has_per_page = to_count(tree->intAtKey("per_page"), per_page);
    bool has_page_count = false;
    if (const json* page = tree->stringAtKey("page"); page && page->value.string) {
        parse_page_text(page->value.string, paging.page_index, paging.page_count);
        has_page_count = paging.page_count > 0;
    }
    if (has_count && has_per_page) {
        paging.count = count;
        // Capped by what exists: 7 items at 20 a page give 7. It does not shrink for a short last
        // page: 45 items give 20 on page 3 as well.
        paging.on_page = per_page < count ? per_page : count;
    }
    // A count given in "page" wins. Otherwise it is rounded up: 45 items at 20 a page make 3
    // pages. The sum is 64 bits wide because count may be near INT32_MAX.
    if (has_per_page && !has_page_count && per_page > 0)
        paging.page_count = static_cast<int32_t>((int64_t(count) + per_page - 1) / per_page);
    return paging;
}

std::string get_etag(const std::vector<std::string>& headers) {
    for (const std::string& line : headers) {
        // Header names ignore case: HTTP/2 servers, and Node's, send "etag".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (util::to_lower(name) != "etag") continue;
        size_t start = colon + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        std::string tag = line.substr(start);
        // Trims the end of the line: a trailing CR LF goes, while the closing quote of "a1" stays.
        while (!tag.empty()) {
            // isalnum() is undefined for negative values, which a plain char may hold.
            const unsigned char last = static_cast<unsigned char>(tag.back());
            if ((last < 128 && std::isalnum(last)) || last == '"') break;
            tag.pop_back();
        }
        return tag;
    }
    return "";
}

namespace {

struct ResourceRequest {
    std::string resource_name;
    // 0 means the list of playlists, another value the tracks of that playlist.
    int64_t id = 0;
    uint64_t page = 0;
    PartnerQueryCallback callback{};
};

struct ResourceRequestTask {
    enum : int32_t { Stop = 0, Fetch = 1, ReplyLost = 2 };
    // A default task is a Stop, which the destructor relies on.
    int32_t kind = Stop;
    ResourceRequest request;
    uint64_t serial = 0;  // ReplyLost: the job whose request went unanswered
};

// Every request of a page is kept, so a second caller of a pending page is
// answered together with the first.
struct PaginatedResourceUpdateJob {
    // Used as a flag: 1 once a fresh page has set the number of pages to fetch.
    uint32_t updating_pages = 0;
    std::vector<bool> visited_pages;
    std::map<uint64_t, std::vector<ResourceRequest>> requests;
    // Tells this job from another one with the same id, so that late replies can be recognised.
    uint64_t serial = 0;

    bool is_updating_pages() const { return updating_pages == 1; }
    void set_updating_pages(int32_t pages) {
        updating_pages = 1;
        // Index 0 stands for page 1. Without a page count the list is empty and just the requested
        // pages are fetched.
        visited_pages.assign(pages > 0 ? size_t(pages) : 0, false);
    }
    void add(ResourceRequest request) { requests[request.page].push_back(std::move(request)); }
    void visited(uint64_t page) {
        if (page >= 1 && page - 1 < visited_pages.size()) visited_pages[page - 1] = true;
        // Done for a page outside the list too, or choose_next_page() would keep returning it.
        requests.erase(page);
    }
    // Pages that callers wait for come first, lowest number first, then the unvisited ones. With 4
    // pages, page 1 visited and a caller waiting for page 3, the order is 3, 2, 4; then 0 tells
    // that nothing is left.
    uint64_t choose_next_page() const {
        if (!requests.empty()) return requests.begin()->first;
        for (size_t i = 0; i < visited_pages.size(); ++i)
            if (!visited_pages[i]) return i + 1;
        return 0;
    }
};

void answer_empty(const ResourceRequest& request, query::status status) {
    if (request.callback.function)
        request.callback.function(request.callback.client, request.callback.user_data, kNullRequest, status,
                                  kNullText, kNullJson, kNullText, kNullText, -1, -1, -1, -1);
}

}  // namespace

struct PlaylistManager::details {
    // What outlives the manager: reply handlers still held by the networking
    // layer reach the queue and, while the manager lives, the manager itself.
    struct Shared {
        std::mutex queue_mutex;
        std::condition_variable queue_wake;
        std::deque<ResourceRequestTask> tasks;
        void push(ResourceRequestTask task) {
            {
                std::lock_guard<std::mutex> lock(queue_mutex);
                tasks.push_back(std::move(task));
            }
            // Notified after the lock is gone, so the woken worker does not block on it.
            queue_wake.notify_one();
        }

        // Held while a reply runs; the destructor clears owner under it.
        std::mutex life;
        details* owner = nullptr;
    };

    // Lives as long as the networking layer keeps the reply handler. When it
    // goes without the handler having run, the layer dropped the request (its
    // kill flag), and the job is told so it can end.
    struct ReplyGuard {
        ReplyGuard(std::shared_ptr<Shared> shared, int64_t id, uint64_t serial)
            : shared(std::move(shared)), id(id), serial(serial) {}
        ReplyGuard(const ReplyGuard&) = delete;
        ReplyGuard& operator=(const ReplyGuard&) = delete;
        std::shared_ptr<Shared> shared;
        int64_t id;
        uint64_t serial;
        std::atomic<bool> replied{false};
        // Only queues a task, since it may run on a thread that holds jobs_mutex, for instance
        // when send() drops the handler at once; ending the job here would lock that mutex twice.
        ~ReplyGuard() {
            if (replied) return;
            ResourceRequestTask task;
            task.kind = ResourceRequestTask::ReplyLost;
            task.request.id = id;
            task.serial = serial;
            shared->push(std::move(task));
        }
    };

    details(ILogger& logger, Networking& networking, DataStore& store, const std::string& folder,
            const PaginatedResponseParser& parser, std::function<bool()> is_offline)
        : logger(logger), networking(networking), etags(store), parser(parser), folder(folder),
          is_offline(std::move(is_offline)), shared(std::make_shared<Shared>()) {
        jobs.max_load_factor(1.0f);
        shared->owner = this;
        // Started last, when owner and the other members are ready for it.
        thread = std::thread([this] { thread_entry(); });
    }

    // The order matters: stop the worker, shut out replies, then answer whoever still waits. An
    // unanswered request sits either in the discarded queue or in a job, so it is answered once.
    ~details() {
        std::deque<ResourceRequestTask> discarded;
        {
            std::lock_guard<std::mutex> lock(shared->queue_mutex);
            // Waiting tasks are swapped out, so the worker meets the Stop next instead of sending
            // more requests.
            discarded.swap(shared->tasks);
            ResourceRequestTask stop;
            shared->tasks.push_back(std::move(stop));
        }
        shared->queue_wake.notify_one();
        thread.join();
        {
            // From here on no reply handler enters, and none is running.
            std::lock_guard<std::mutex> life(shared->life);
            shared->owner = nullptr;
        }
        // ReplyLost tasks carry no callback; the callers they concern are still in jobs.
        for (const ResourceRequestTask& task : discarded)
            if (task.kind == ResourceRequestTask::Fetch) answer_empty(task.request, query::CantConnect);
        std::lock_guard<std::mutex> lock(jobs_mutex);
        for (auto& [id, job] : jobs)
            for (auto& [page, requests] : job.requests)
                for (const ResourceRequest& request : requests) answer_empty(request, query::CantConnect);
        jobs.clear();
    }

    // Page 3 of playlist 12 is "12.3.txt"; destroy_resource_pages() matches the same form.
    std::string page_path(int64_t id, uint64_t page) const {
        return fmt::format("{}/{}.{}.txt", folder, id, page);
    }

    void thread_entry() {
        os::lower_current_thread_priority();
        os::name_current_thread("quillon playlists");
        for (;;) {
            ResourceRequestTask task;
            {
                std::unique_lock<std::mutex> lock(shared->queue_mutex);
                // The condition covers tasks pushed before the wait as well as spurious wake-ups.
                shared->queue_wake.wait(lock, [this] { return !shared->tasks.empty(); });
                task = std::move(shared->tasks.front());
                shared->tasks.pop_front();
            }
            if (task.kind == ResourceRequestTask::Stop) return;
            // Taken after queue_mutex is released, because finish_job() locks queue_mutex while
            // jobs_mutex is held.
            std::lock_guard<std::mutex> lock(jobs_mutex);
            if (task.kind == ResourceRequestTask::ReplyLost) {
                auto found = jobs.find(task.request.id);
                // The job may have ended and a new one begun for the same id; the serial keeps the
                // old loss from ending the new job.
                if (found == jobs.end() || found->second.serial != task.serial) continue;
                fulfill_from_cache(found->second, query::CantConnect);
                finish_job(task.request.id, query::CantConnect, nullptr, nullptr, nullptr);
                continue;
            }
            // Copied out because the request is moved into the job before get_page() needs them.
            const int64_t id = task.request.id;
            const uint64_t page = task.request.page;
            auto [found, created] = jobs.try_emplace(id);
            if (created) found->second.serial = ++last_serial;
            found->second.add(std::move(task.request));
            // An existing job has a request under way and takes the added page up after its reply,
            // or answers it when it ends.
            if (created) get_page(id, page);
        }
    }

    // With jobs_mutex held.
    void get_page(int64_t id, uint64_t page) {
        auto found = jobs.find(id);
        if (found == jobs.end()) {
            logger->error("No job for playlist {}", id);
            return;
        }
        PaginatedResourceUpdateJob& job = found->second;
        if (is_offline && is_offline()) {
            fulfill_from_cache(job, query::Offline);
            finish_job(id, query::Offline, nullptr, "", nullptr);
            return;
        }
        // Only requests made before the pages are being replaced are conditional. Later on, a 304
        // would end the job with the rest unfetched.
        const std::string etag = job.is_updating_pages() ? std::string() : etags.get(id, RESOURCE_NAME);
        auto guard = std::make_shared<ReplyGuard>(shared, id, job.serial);
        std::shared_ptr<Shared> keep = shared;
        // The handler does not capture this, as it can outlive the manager. jobs_mutex is held
        // here and on_reply() takes it again, so send() must not run the handler before it
        // returns.
        networking.send(make_playlist_request(id, etag, page), [keep, guard, id, page](request* sent, Response& reply) {
            // Set even when the manager is gone, so that the guard does not report a loss.
            guard->replied = true;
            std::lock_guard<std::mutex> life(keep->life);
            if (keep->owner) keep->owner->on_reply(id, page, guard->serial, sent, reply);
        });
    }

    static std::unique_ptr<request> make_playlist_request(int64_t id, const std::string& etag, uint64_t page) {
        auto req = id == 0 ? std::make_unique<request>("/my/playlists/")
                           : std::make_unique<request>(fmt::format("/my/playlists/{}/tracks/", id).c_str());
        if (id != 0 && !etag.empty()) req->addHeader("If-None-Match", Borrow, etag.c_str(), Copy);
        const std::string number = std::to_string(page);
        // number ends with this function, so its text is copied, while the constant PER_PAGE can
        // be borrowed.
        req->addData("page", Borrow, number.c_str(), Copy);
        req->addData("per_page", Borrow, PER_PAGE, Borrow);
        return req;
    }

    void on_reply(int64_t id, uint64_t page, uint64_t serial, request* sent, Response& reply) {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        auto found = jobs.find(id);
        // A reply to a job that has ended, or been followed by another, is dropped.
        if (found == jobs.end() || found->second.serial != serial) return;
        PaginatedResourceUpdateJob& job = found->second;
        const int32_t code = reply.code;
        json_unique_ptr body = util::parse_json(reply.body.c_str());
        // Codes 0 to 99 are no HTTP status and are handled like a 304; callers whose page is not
        // stored get CantConnect.
        if (code == 304 || (code >= 0 && code <= 99)) {
            fulfill_from_cache(job, query::CantConnect);
        } else if (code == 200) {
            if (!body) {
                // Nothing was stored or visited, so asking again would bring
                // the same page for ever: the job ends here as a failure.
                logger->error("Failed to get playlist {} page {}: {}", id, page, "reply is not JSON");
                finish_job(id, query::HttpError, sent, reply.body.c_str(), nullptr);
                return;
            }
            fulfill_from_http(job, id, page, sent, reply, body);
            // get_page() may finish and erase the job, so nothing of it is touched afterwards.
            // While pages remain, the return also skips storing the etag, which would stand for
            // pages not yet on disk.
            if (const uint64_t next = job.choose_next_page(); next != 0) {
                get_page(id, next);
                return;
            }
        } else {
            logger->error("Failed to get playlist {} page {}: {}", id, page, reply.status);
        }
        const std::string etag = get_etag(reply.headers);
        if (!etag.empty()) etags.set(id, RESOURCE_NAME, etag);
        // Callers still waiting, as after an error, get the status here; then the job goes.
        finish_job(id, util::query_status(uint32_t(code)), sent, reply.body.c_str(), body.get());
    }

    void fulfill_from_http(PaginatedResourceUpdateJob& job, int64_t id, uint64_t page, request* sent,
                           const Response& reply, const json_unique_ptr& body) {
        const PaginatedResponse paging = parser.parse(body);
        // A job's first usable page fixes how many pages to fetch, at most MAX_PAGES, and discards
        // what was stored. The etag goes before the files, so none is left that stands for deleted
        // pages. All this must precede the dump below, whose file would be deleted too.
        if (!job.is_updating_pages()) {
            const int32_t pages = paging.page_count < MAX_PAGES ? paging.page_count : MAX_PAGES;
            job.set_updating_pages(pages);
            etags.destroy(id, RESOURCE_NAME);
            destroy_resource_pages(id);
        }
        os::file::dump(page_path(id, page), reply.body, "wb");
        json* results = body->atKey("results");
        // A body without "results" is handed over whole.
        if (!results) results = body.get();
        auto waiting = job.requests.find(page);
        if (waiting != job.requests.end()) {
            const std::vector<ResourceRequest> answered = waiting->second;
            for (const ResourceRequest& request : answered)
                if (request.callback.function)
                    request.callback.function(request.callback.client, request.callback.user_data, sent,
                                              util::query_status(200), reply.body.c_str(), results, paging.next,
                                              paging.previous, paging.count, paging.on_page, paging.page_index,
                                              paging.page_count);
        }
        // Drops the page's requests, so it has to follow the answers above.
        job.visited(page);
    }

    void fulfill_from_cache(PaginatedResourceUpdateJob& job, query::status fallback) {
        std::map<uint64_t, std::vector<ResourceRequest>> pending;
        // Emptying the job first keeps finish_job() from answering these callers again.
        pending.swap(job.requests);
        for (const auto& [page, requests] : pending) {
            for (const ResourceRequest& request : requests) {
                os::file::read_result file = os::file::read(page_path(request.id, request.page));
                json_unique_ptr tree = file.buffer ? util::parse_json(file.buffer.get()) : json_unique_ptr();
                // A missing file, or one that does not parse, earns the caller the fallback
                // status.
                if (!tree) {
                    answer_empty(request, fallback);
                    continue;
                }
                const PaginatedResponse paging = parser.parse(tree);
                if (request.callback.function)
                    request.callback.function(request.callback.client, request.callback.user_data, kNullRequest,
                                              query::NotModified, file.buffer.get(), tree.get(), paging.next,
                                              paging.previous, paging.count, paging.on_page, paging.page_index,
                                              paging.page_count);
            }
        }
    }

    // Needs jobs_mutex held. Answers whoever is left with zero page figures and removes the job,
    // so the next request for the id starts a new one.
    void finish_job(int64_t id, query::status status, request* sent, const char* text, json* tree) {
        auto found = jobs.find(id);
        if (found == jobs.end()) return;
        for (const auto& [page, requests] : found->second.requests)
            for (const ResourceRequest& request : requests)
                if (request.callback.function)
                    request.callback.function(request.callback.client, request.callback.user_data, sent, status, text,
                                              tree, kNullText, kNullText, 0, 0, 0, 0);
        // Locked after the callbacks, since one that asks for another page goes through push(),
        // which takes this mutex.
        std::lock_guard<std::mutex> lock(shared->queue_mutex);
        jobs.erase(found);
    }

    void destroy_resource_pages(int64_t id) {
        // regex_match() needs the whole name to fit, so id 12 finds "12.3.txt" but leaves
        // "112.3.txt" alone.
        const std::regex pattern(fmt::format("{}\\.[0-9]+\\.txt", id));
        for (const std::string& name : os::file::list_dir(folder, false))
            if (std::regex_match(name, pattern)) os::file::delete_file(os::file::join(folder, name));
    }

    // Does not wait for the result; the callback comes later, from the worker, a reply or the
    // destructor.
    void queue(int64_t id, uint64_t page, PartnerQueryCallback callback) {
        ResourceRequestTask task;
        task.kind = ResourceRequestTask::Fetch;
        task.request = ResourceRequest{RESOURCE_NAME, id, page, callback};
        shared->push(std::move(task));
    }

    // The logger, networking and parser are held by reference and have to outlive the manager.
    ILogger& logger;
    Networking& networking;
    Etags etags;
    const PaginatedResponseParser& parser;
    std::string folder;
    std::function<bool()> is_offline;
    std::shared_ptr<Shared> shared;
    // Guards jobs, and the reads and writes of etags made on their behalf.
    std::mutex jobs_mutex;
    std::unordered_map<int64_t, PaginatedResourceUpdateJob> jobs;
    // Grows by one for each job created, so a serial names a single job.
    uint64_t last_serial = 0;
    std::thread thread;
};

PlaylistManager::PlaylistManager(ILogger& logger, Networking& networking, DataStore& store, const std::string& folder,
                                 const PaginatedResponseParser& parser, std::function<bool()> is_offline)
    : d(std::make_unique<details>(logger, networking, store, folder, parser, std::move(is_offline))) {}

PlaylistManager::PlaylistManager(Services& services, DataStore& store, const std::string& folder,
                                 const PaginatedResponseParser& parser, std::function<bool()> is_offline)
    : PlaylistManager(*services.logger, services.networking, store, folder, parser, std::move(is_offline)) {}

PlaylistManager::~PlaylistManager() = default;

// Id 0 selects the list, so a playlist id of 0 given to get_playlist_tracks() fetches the list as
// well.
void PlaylistManager::get_playlists(uint64_t page, PartnerQueryCallback callback) { d->queue(0, page, callback); }

void PlaylistManager::get_playlist_tracks(int64_t playlist, uint64_t page, PartnerQueryCallback callback) {
    d->queue(playlist, page, callback);
}

}  // namespace dudovozi
