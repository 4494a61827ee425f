/*
 * Queues events as encrypted files in a folder and posts them from a background thread. send
 * writes a file and wakes the thread; run picks up files one at a time and handle decrypts, posts
 * and deletes them. Since the queue is the folder itself, events that were not yet handled are
 * still there for a later Events object on the same folder. The file name carries the time from
 * which the keys are built, so it must not be changed.
 */
#include "dudovozi/events.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "dudovozi/json.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/random.h"
#include "dudovozi/request.h"
#include "dudovozi/util.h"

namespace dudovozi {

namespace {

const char kEnding[] = ".ev.txt";

// The first member whose name matches without regard to case, of that type.
json* member(json* object, const char* name, json::jtype type) {
    for (json* child = object ? object->child : nullptr; child; child = child->next) {
        if (child->key && strcasecmp(child->key, name) == 0) return child->type == type ? child : nullptr;
    }
    return nullptr;
}

struct MallocText {
    char* text;
    ~MallocText() { free(text); }
};

}  // namespace

Events::Events(Services& services_, std::string folder_, std::function<bool()> can_send_)
    : services(services_), folder(std::move(folder_)), can_send(std::move(can_send_)) {
    // Rethrown with the same code, only to give a clearer message.
    try {
        sender = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

Events::~Events() { thread_stop(); }

// The flag is set under the mutex so that run cannot miss it between its check and its wait. The
// join then waits for an event in progress to finish.
void Events::thread_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop_requested = true;
        wake.notify_all();
    }
    if (sender.joinable()) sender.join();
}

// Four copies of the time, each padded to at least 9 characters, give 39 characters or more,
// enough for the 32 key bytes and for the iv, which is taken from offsets 12 to 27. The same time
// gives the same keys, which is how handle gets back what send used.
crypto::aes::cbc256::Keys Events::keys_for_time(long long t) {
    const std::string text = fmt::format("{:>9} {:>9} {:>9} {:>9}", t, t, t, t);
    crypto::aes::cbc256::Keys keys;
    std::memcpy(keys.key, text.data(), 32);
    std::memcpy(keys.iv, text.data() + 12, 16);
    return keys;
}

std::string Events::file_content(const std::string& uri, const std::string& payload) {
    // Built as a tree, so a URI with quotes or control characters still
    // gives a file the sender can read back.
    json_unique_ptr body = util::parse_json(payload.c_str());
    if (!body) return {};
    json_unique_ptr file(json::createObject());
    json* uriNode = json::createString(uri.c_str());
    if (!file || !uriNode) {
        // The node belongs to no tree yet, so it has to be freed by hand.
        if (uriNode) uriNode->dealloc();
        return {};
    }
    file->addToObject("uri", uriNode);
    file->addToObject("payload", body.release());
    MallocText printed{file->print(false)};
    return printed.text ? std::string(printed.text) : std::string();
}

void Events::send(const std::string& uri, const std::string& payload) {
    const int32_t t = static_cast<int32_t>(os::time_since_epoch());
    const int32_t r = os::random::gen_int(10000, 99999);
    const std::string path = fmt::format("{}/{}.{}{}", folder, t, r, kEnding);
    const std::string content = file_content(uri, payload);
    if (content.empty() || !crypto::aes::cbc256::encrypt_to_file(keys_for_time(t), path, content))
        (*services.logger)->error("Failed to write event {}.", path);
    // The file is complete before the mutex is taken. run holds the mutex from its folder scan
    // until it waits, so it either finds the file or is already waiting when the notification
    // comes.
    std::lock_guard<std::mutex> lock(mutex);
    wake.notify_all();
}

std::string Events::next_file() const {
    for (const std::string& name : os::file::list_dir(folder, false)) {
        if (!util::ends_with(name, kEnding)) continue;
        std::string path = os::file::join(folder, name);
        if (os::file::is_reg_file(path)) return path;
    }
    return {};
}

void Events::run() {
    os::lower_current_thread_priority();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop_requested) {
        std::string path = next_file();
        if (!path.empty() && can_send()) {
            handle(path);
            lock.unlock();
            lock.lock();
            // Goes on without waiting until the backlog is empty; the short unlock before it lets
            // send and thread_stop in.
            continue;
        }
        // Nothing notifies this thread when can_send changes its answer, so the timeout makes it
        // ask again after a minute at the latest.
        wake.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(60));
        lock.unlock();
        lock.lock();
    }
}

void Events::handle(const std::string& path) {
    auto& log = *services.logger;
    // Parsing stops at the first dot: "1700000000.12345.ev.txt" gives 1700000000.
    const long long t = std::strtoll(os::file::get_filename(path).c_str(), nullptr, 10);
    const std::string text = crypto::aes::cbc256::decrypt_from_file(keys_for_time(t), path);
    json_unique_ptr event;
    json* uri = nullptr;
    json* payload = nullptr;
    if (text.empty()) {
        log->error("Failed to read event {}.", path);
    } else if (!(event = util::parse_json(text.c_str()))) {
        log->error("Failed to parse event {}.", path);
    } else if (!(uri = member(event.get(), "uri", json::String)) || !uri->value.string ||
               !(payload = member(event.get(), "payload", json::Object))) {
        log->error("Failed to get uri & payload of event {}.", path);
    } else {
        char* body = payload->print(false);
        if (body) {
            auto req = std::make_unique<request>(uri->value.string);
            req->setPostJSON(body);
            // The reply may come after this queue is gone: keep only the logger.
            std::shared_ptr<ILogger> logger = services.logger;
            services.networking.send(std::move(req), [logger](request*, Response& response) {
                if (response.success)
                    (*logger)->debug("API accepted event ({}): {}", response.status, response.body);
                else
                    (*logger)->error("API rejected event ({}): {}", response.status, response.body);
            });
        } else {
            log->error("Failed to parse event {}.", path);
        }
    }
    // Deleted whatever the outcome and without waiting for the reply, so each file is tried once.
    // An unreadable file left here would be picked up again and again.
    os::file::delete_file(path);
}

}  // namespace dudovozi
