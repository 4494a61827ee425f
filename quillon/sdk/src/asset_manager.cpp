#include "dudovozi/asset_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "dudovozi/json.h"
#include "dudovozi/logger.h"
#include "dudovozi/networking.h"
#include "dudovozi/os_file.h"
#include "dudovozi/request.h"
#include "dudovozi/util.h"

namespace dudovozi {

using namespace asset_tables;

const char* const AssetManager::stream_qualities[4] = {"unknown", ".128k.", ".256k.", ".flac"};

// What network callbacks share with their manager. The manager ends its
// session in its destructor while holding the client's mutex; callbacks read
// it under that same mutex before they touch anything else, so a reply that
// arrives after a logout or a purge finds the session over and does nothing,
// even when a later login has resumed the lock.
struct AssetManager::Session {
    os::thread_synchronizer* lock;
    AssetManager* manager;  // null once the session is over
    uint64_t generation;    // 0 once the session is over

    // The manager of this session, or null when it is over. The lock must be
    // held (owns_lock) by the caller.
    AssetManager* live(uint64_t expected) const { return generation == expected ? manager : nullptr; }
};

// One transfer's own count of the bytes it wrote; the size recorded for the
// track comes from here, never from an announced length.
struct AssetManager::Transfer {
    uint64_t received = 0;
    uint64_t probed = 0;  // the size probe's length; 0 when it gave none
};

namespace {

std::atomic<uint64_t> next_generation{1};

const char* errmsg(DataStore& store) { return sqlite3_errmsg(store.connection()); }

std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

void report(const PartnerLoadCallback& cb, load::status status, int total, int downloaded) {
    if (cb.function)
        cb.function(cb.client, cb.user_data, cb.track_id, status, total, downloaded, PartnerLoadCallback::kInvalidReader);
}

std::optional<std::string> text_at(const json* object, const char* key) {
    const json* node = object ? object->stringAtKey(key) : nullptr;
    if (!node || !node->value.string) return std::nullopt;
    return std::string(node->value.string);
}

std::string get_artists(const json& reply) {
    std::string artists;
    const json* list = reply.arrayAtKey("artists");
    if (!list) return artists;
    for (const json* artist = list->child; artist; artist = artist->next) {
        const auto name = text_at(artist, "name");
        if (!name) continue;
        artists += *name;
        if (artist->next) artists += ",";
    }
    return artists;
}

// The Content-Length of the last reply among a transfer's header lines
// (redirects come first), and whether that reply's body had a content
// coding, whose lengths are of the coded bytes, not of the track.
struct AnnouncedLength {
    std::optional<uint64_t> length;
    bool coded = false;
};

AnnouncedLength announced_length(const std::vector<std::string>& lines) {
    AnnouncedLength out;
    for (const std::string& line : lines) {
        if (line.compare(0, 5, "HTTP/") == 0) {
            out = AnnouncedLength{};
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = util::to_lower_copy(line.substr(0, colon));
        size_t from = line.find_first_not_of(" \t", colon + 1);
        size_t to = line.find_last_not_of(" \t\r\n");
        const std::string value = from == std::string::npos || to < from ? std::string() : line.substr(from, to - from + 1);
        if (name == "content-length") {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (!value.empty() && value[0] != '-' && end && *end == '\0' && errno == 0) out.length = n;
        } else if (name == "content-encoding") {
            if (!value.empty() && util::to_lower_copy(value) != "identity") out.coded = true;
        }
    }
    return out;
}

// The writes of one opening (the size cleared, the play counts of its
// readers, the cache entry) in one transaction: each on its own would wait
// for syncs of the database file of its own. When the commit fails, the
// transaction is rolled back; the rows then say less than the lists, which
// the next start puts right.
class WriteBatch {
public:
    explicit WriteBatch(DataStore& store_) : store(store_) {
        std::lock_guard<std::mutex> hold(store.db_mutex());
        sqlite3* db = store.connection();
        began = db && sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteBatch() {
        if (!began) return;
        std::lock_guard<std::mutex> hold(store.db_mutex());
        sqlite3* db = store.connection();
        // A statement that failed may have ended the transaction already.
        if (sqlite3_get_autocommit(db)) return;
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

private:
    DataStore& store;
    bool began = false;
};

}  // namespace

// A body is the whole track only when its length is the length announced
// for it: a connection that drops a body sent without a length must not
// leave a shorter file recorded as the track. The body's own length, when
// its reply has one, is the one that counts (the size probe is another
// reply, which may describe another form of the media); without one, the
// probe's length has to match. Coded bodies are checked by libcurl against
// their own length, which is not the track's.
std::string AssetManager::length_mismatch(const Transfer& transfer, const std::vector<std::string>& headers) {
    if (transfer.received == 0) return "The track arrived empty";
    const AnnouncedLength get = announced_length(headers);
    if (get.coded) return std::string();
    if (get.length) {
        if (*get.length == transfer.received) return std::string();
        return fmt::format("The track arrived with {} bytes, its reply announced {}", transfer.received, *get.length);
    }
    if (transfer.probed != 0 && transfer.probed != transfer.received)
        return fmt::format("The track arrived with {} bytes, its size probe announced {}", transfer.received,
                           transfer.probed);
    return std::string();
}

int AssetManager::quality_rank(const std::string& text) {
    if (text.find(stream_qualities[0]) != std::string::npos) return -1;
    for (int rank = 1; rank <= 3; ++rank)
        if (text.find(stream_qualities[rank]) != std::string::npos) return rank;
    return 4;
}

AssetManager::AssetManager(ILogger& logger_, Networking& networking_, DataStore& store_,
                           os::thread_synchronizer& client_lock_, Config config)
    : AssetStore(logger_, store_),
      networking(networking_),
      track_info_statement(prepare(store_, fmt::format("SELECT stream_quality,length_ms FROM {} WHERE id = ?", kTracks))),
      folder(std::move(config.folder)),
      extension(std::move(config.extension)),
      cache_capacity(config.cache_capacity),
      locker_capacity(config.locker_capacity),
      max_open_readers(config.max_open_readers),
      max_stream_quality(config.max_stream_quality > 3 ? 3 : config.max_stream_quality),
      full_track(config.full_track),
      path_pattern(fmt::format("{}/{{}}.{}", folder, extension)),
      client_lock(client_lock_),
      session(std::make_shared<Session>(Session{&client_lock_, this, next_generation.fetch_add(1)})),
      opened(max_open_readers),
      cache(store_, cache_capacity, kCache),
      locker(store_, locker_capacity, kLocker),
      hooks(store_) {
    try {
        if (!os::file::is_dir(folder)) os::file::create_dir(folder, 0777);
        folder_lock = lock_folder(folder);
        cache.load();
        locker.load();
        post_init();
    } catch (...) {
        end_session_and_release();
        throw;
    }
}

AssetManager::~AssetManager() { end_session_and_release(); }

void AssetManager::end_session_and_release() {
    {
        // The raw mutex, not lock(): a purge has stopped the client lock, and
        // the session has to end all the same.
        os::recursive_mutex_lock hold(static_cast<os::recursive_mutex&>(client_lock));
        session->manager = nullptr;
        session->generation = 0;
    }
}

bool AssetManager::close_open_asset(const std::shared_ptr<Asset>& asset) {
    {
        std::lock_guard<std::mutex> hold(mirror_mutex);
        for (auto it = mirror.begin(); it != mirror.end();) it = it->second == asset->id ? mirror.erase(it) : ++it;
    }
    return opened.closeAsset(asset);
}

AssetFolderInUse::AssetFolderInUse(const std::string& folder)
    : std::runtime_error(fmt::format("The track folder {} is in use by another process", folder)) {}

FolderLock AssetManager::lock_folder(const std::string& folder) {
    const std::string path = folder + "/" + kLockFileName;
    FolderLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) throw std::runtime_error(fmt::format("Failed to open {}: {}", path, strerror(errno)));
    // flock, not fcntl: its lock belongs to this descriptor, so a second
    // manager on the folder in this very process is refused as well.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw AssetFolderInUse(folder);
        throw std::runtime_error(fmt::format("Failed to lock {}: {}", path, strerror(errno)));
    }
    return lock;
}

FolderLock::~FolderLock() {
    if (fd >= 0) close(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

void AssetManager::post_init() {
    cleanup_asset_files();
    sync_assets();
    re_download_missing_locker_files();
    delete_missing_cached_files();
}

std::string AssetManager::get_path(int64_t id) const { return fmt::format(fmt::runtime(path_pattern), id); }

// ---- reconciliation --------------------------------------------------------

void AssetManager::cleanup_asset_files() {
    for (const std::string& name : os::file::list_dir(folder, false)) {
        // A download that was under way when its process ended; the folder
        // lock says no other process is writing one now.
        if (util::ends_with(name, std::string(".") + extension + Asset::kPartSuffix)) {
            os::file::delete_file(folder + "/" + name);
            continue;
        }
        if (!util::ends_with(name, extension)) continue;
        const std::string path = folder + "/" + name;
        const int64_t id = get_id(name);
        if (id == 0) {
            logger->error("Failed to get ID from filename {}", name);
            os::file::delete_file(path);
        } else if (!cache.contains(id) && !locker.contains(id)) {
            hooks.deleted_asset(id);
            os::file::delete_file(path);
        }
    }
}

void AssetManager::start_internal_download(const std::shared_ptr<Asset>& asset) {
    void* handle = open_internal_reader(*asset);
    managed_readers.add(asset->id, handle);
    download(asset);
}

void AssetManager::sync_assets() {
    auto collect = [&](const std::string& sql, const char* failure, auto&& row) {
        DbStatement statement = prepare(store, sql);
        int code;
        while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) row(statement.get());
        if (code != SQLITE_DONE) throw std::runtime_error(fmt::format(fmt::runtime(failure), errmsg(store)));
    };
    std::vector<int64_t> drop, relock, unfinished_locker;
    collect(fmt::format("SELECT t.id,t.size FROM {} t LEFT JOIN {} tc ON tc.id = t.id LEFT JOIN {} tl ON tl.id = t.id "
                        "WHERE (tc.id IS NOT NULL OR tl.id IS NOT NULL) AND t.size IS NULL",
                        kTracks, kCache, kLocker),
            "Failed to sync local assets: {}", [&](sqlite3_stmt* s) {
                const int64_t id = sqlite3_column_int64(s, 0);
                (cache.contains(id) ? drop : unfinished_locker).push_back(id);
            });
    // Downloads start once the query is done with the connection.
    for (int64_t id : unfinished_locker) start_internal_download(open(id));
    collect(fmt::format("SELECT c.id FROM {} c LEFT JOIN {} t ON t.id = c.id WHERE t.id IS NULL", kCache, kTracks),
            "Failed to sync cache: {}", [&](sqlite3_stmt* s) { drop.push_back(sqlite3_column_int64(s, 0)); });
    collect(fmt::format("SELECT c.id, t.stream_quality FROM {} c INNER JOIN {} t WHERE t.id = c.id AND t.stream_quality "
                        "NOT LIKE '{}%'",
                        kCache, kTracks, stream_qualities[max_stream_quality]),
            "Failed to sync cache: {}", [&](sqlite3_stmt* s) {
                const int rank = quality_rank(column_text(s, 1));
                if (rank >= 0 && static_cast<uint64_t>(rank) > max_stream_quality) drop.push_back(sqlite3_column_int64(s, 0));
            });
    collect(fmt::format("SELECT l.id FROM {} l LEFT JOIN {} t ON t.id = l.id WHERE t.id IS NULL", kLocker, kTracks),
            "Failed to sync locker: {}", [&](sqlite3_stmt* s) { relock.push_back(sqlite3_column_int64(s, 0)); });
    for (int64_t id : drop) {
        cache.remove(id);
        os::file::delete_file(get_path(id));
    }
    for (int64_t id : relock) handle_download(open(id));
}

void AssetManager::re_download_missing_locker_files() {
    const std::set<int64_t> ids = locker.list();
    for (int64_t id : ids) {
        // An open asset is being downloaded already; its file appears when
        // the download is complete.
        if (opened.contains(id) || os::file::is_reg_file(get_path(id))) continue;
        auto asset = open(id);
        asset->transition_to_not_downloaded();
        start_internal_download(asset);
    }
}

void AssetManager::delete_missing_cached_files() {
    std::vector<int64_t> missing;
    for (int64_t id : cache.list()) {
        if (opened.contains(id) || os::file::is_reg_file(get_path(id))) continue;
        auto asset = open(id);
        asset->transition_to_not_downloaded();
        close_open_asset(asset);
        missing.push_back(id);
    }
    for (int64_t id : missing) cache.remove(id);
}

// ---- assets ------------------------------------------------------------------

std::shared_ptr<Asset> AssetManager::make_asset(int64_t id) {
    Asset::Hooks asset_hooks;
    asset_hooks.opened_reader = [this](int64_t track) {
        const auto result = hooks.opened_reader(track);
        if (!result.success) logger->warn("Database hook 'opened_reader' failed: {}", result.error);
    };
    asset_hooks.download_complete = [this](int64_t track, uint64_t size) {
        const auto result = hooks.download_complete(track, size);
        if (!result.success) logger->warn("Database hook 'download_complete' failed: {}", result.error);
    };
    asset_hooks.deleted_asset = [this](int64_t track) {
        const auto result = hooks.deleted_asset(track);
        if (!result.success) logger->warn("Database hook 'deleted_asset' failed: {}", result.error);
    };
    return std::make_shared<Asset>(id, get_path(id), std::move(asset_hooks));
}

std::shared_ptr<Asset> AssetManager::open(int64_t id) {
    if (auto existing = opened[id]) return existing;
    auto asset = opened.open(make_asset(id));
    set_initial_state(*asset);
    return asset;
}

void AssetManager::set_initial_state(Asset& asset) {
    uint64_t size = 0;
    try {
        DbStatement statement =
            prepare(store, fmt::format("SELECT size FROM {} WHERE id = ? AND size IS NOT NULL", kTracks));
        int code = sqlite3_bind_int64(statement.get(), 1, asset.id);
        if (code == SQLITE_OK) code = sqlite3_step(statement.get());
        if (code == SQLITE_ROW) {
            const int64_t stored = sqlite3_column_int64(statement.get(), 0);
            size = stored > 0 ? static_cast<uint64_t>(stored) : 0;
        } else if (code != SQLITE_DONE) {
            logger->warn("Failed to get size of asset {}: {}", asset.id, errmsg(store));
        }
    } catch (const std::exception& error) {
        logger->warn("Failed to get size of asset {}: {}", asset.id, error.what());
    }
    const uint64_t length = os::file::size(asset.path);
    if (size >= 1 && length >= size && length <= size + Asset::kBlockSize) {
        asset.transition_to_downloaded(size);
    } else {
        logger->debug("File of asset {} not downloaded.", asset.id);
        asset.transition_to_not_downloaded();
    }
}

void* AssetManager::open_internal_reader(Asset& asset) {
    logger->debug("Opening internal reader for asset {}.", asset.id);
    return asset.open_reader(PartnerLoadCallback{});
}

// ---- readers -------------------------------------------------------------------

void* AssetManager::open_reader(int64_t id, PartnerLoadCallback callback, bool quality_given,
                                streamingQuality quality) {
    if (opened.fullOnReaders()) {
        logger->warn("Too many assets open");
        report(callback, load::TooManyTracksOpen, -1, -1);
        return nullptr;
    }
    WriteBatch batch(store);
    auto asset = open(id);
    if (quality_given) {
        asset->quality = quality;
        asset->quality_set = true;
    }
    void* handle = opened.openReader(asset, callback);
    if (!handle) {
        logger->error("Failed to open reader.");
        report(callback, load::OutOfMemory, -1, -1);
        if (asset->readers.empty()) {
            logger->debug("Closing asset {}.", id);
            close_open_asset(asset);
        }
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(mirror_mutex);
        mirror[handle] = id;
    }
    logger->debug("Opened reader {} for asset {}.", handle, id);
    auto* reader = static_cast<Asset::Reader*>(handle);
    switch (asset->state) {
        case Asset::downloaded:
            reader->callback(load::FullyLoaded, static_cast<uint32_t>(asset->size), static_cast<uint32_t>(asset->size));
            break;
        case Asset::download_error:
            reader->callback(asset->status.first, 0, 0);
            break;
        case Asset::fetching_file_info:
        case Asset::downloading:
            break;
        case Asset::not_downloaded:
            if (!handle_download(asset)) report(callback, load::DiskError, -1, -1);
            break;
    }
    return handle;
}

bool AssetManager::close_reader(void* handle) {
    auto asset = opened[handle];
    if (!asset) {
        logger->warn("Attempted to close unopened reader {}.", handle);
        return true;
    }
    logger->debug("Closing reader {} for asset {}.", handle, asset->id);
    if (!opened.closeReader(handle)) return false;
    {
        std::lock_guard<std::mutex> hold(mirror_mutex);
        mirror.erase(handle);
    }
    if (opened.numReaders(asset->id) > 0) return true;
    if (asset->state == Asset::fetching_file_info || asset->state == Asset::downloading) asset->lock.stop();
    if (opened.isOpen(asset) && asset->readers.empty()) {
        logger->debug("Closing asset {}.", asset->id);
        close_open_asset(asset);
    }
    return true;
}

void AssetManager::close_managed_readers(Asset& asset) {
    auto found = managed_readers.find(asset.id);
    if (found == managed_readers.end()) return;
    for (void* handle : found->second) {
        logger->debug("Closing internal reader {} for asset {}.", handle, asset.id);
        asset.close_reader(handle);
        if (asset.readers.empty()) {
            logger->debug("Closing asset {}.", asset.id);
            if (auto open_asset = opened[asset.id]; open_asset.get() == &asset) close_open_asset(open_asset);
        }
    }
    managed_readers.erase(asset.id);
}

std::string AssetManager::get_status_msg(void* handle) {
    auto asset = opened[handle];
    return asset ? asset->status.second : std::string();
}

// ---- cache and locker -----------------------------------------------------------

bool AssetManager::handle_download(const std::shared_ptr<Asset>& asset) {
    if (locker.contains(asset->id) || cache.contains(asset->id)) {
        start_internal_download(asset);
        return true;
    }
    if (cache.is_full()) {
        logger->debug("Cache full.");
        if (!remove_one_cached_asset()) {
            logger->error("Failed to make room in cache.");
            return false;
        }
    }
    if (!cache.add(asset->id)) {
        logger->warn("Failed to add {} to cache: {}", asset->id, errmsg(store));
        return false;
    }
    start_internal_download(asset);
    return true;
}

bool AssetManager::remove_one_cached_asset() {
    std::vector<int64_t> candidates;
    try {
        candidates = hooks.try_to_get_least_played_cached_tracks();
    } catch (const std::exception& error) {
        logger->error("Failed to select a track for removal: {}", error.what());
        return false;
    }
    if (candidates.empty()) {
        logger->error("No cached tracks available to be removed");
        return false;
    }
    int64_t chosen = 0;
    for (int64_t id : candidates) {
        if (!opened.contains(id)) {
            chosen = id;
            break;
        }
    }
    if (chosen == 0) {
        logger->error("Failed to select a track for removal: Found none ({} open)", opened.size());
        return false;
    }
    auto evicted = make_asset(chosen);
    logger->debug("Making room in cache by removing {}.", chosen);
    evicted->transition_to_not_downloaded();
    return cache.remove(chosen);
}

bool AssetManager::add_to_locker(int64_t id, PartnerLoadCallback callback) {
    auto asset = open(id);
    auto asset_lock = asset->lock.lock();  // the operation goes on when it is stopped
    void* caller = asset->open_reader(callback);
    logger->debug("Opening internal reader for asset {}.", id);
    void* internal = open_internal_reader(*asset);
    if (caller) managed_readers.add(id, caller);
    if (internal) managed_readers.add(id, internal);
    auto fail = [&](load::status status) {
        close_managed_readers(*asset);
        report(callback, status, -1, -1);
        return false;
    };
    if (!caller || !internal) return fail(load::OutOfMemory);
    if (!locker.contains(id)) {
        if (locker.is_full()) {
            logger->warn("Asset {} can't be added to locker because the locker is full.", id);
            return fail(load::LockerFull);
        }
        if (cache.contains(id) && !cache.remove(id)) {
            logger->error("Failed to remove {} from cache.", id);
            return fail(load::DiskError);
        }
        if (!locker.add(id)) {
            logger->error("Database failed to insert asset {}: {}", id, errmsg(store));
            return fail(load::DiskError);
        }
    }
    auto* reader = static_cast<Asset::Reader*>(caller);
    switch (asset->state) {
        case Asset::downloaded:
            notify_reader(*reader, load::FullyLoaded, static_cast<uint32_t>(asset->size));
            close_managed_readers(*asset);
            break;
        case Asset::download_error:
            notify_reader(*reader, asset->status.first, 0);
            close_managed_readers(*asset);
            break;
        case Asset::fetching_file_info:
        case Asset::downloading:
            break;
        case Asset::not_downloaded:
            download(asset);
            break;
    }
    return true;
}

bool AssetManager::remove_from_locker(int64_t id) {
    logger->debug("Removing asset {} from locker.", id);
    if (!locker.contains(id)) return false;
    locker.remove(id);
    if (!cache.is_full()) {
        logger->debug("Moving asset {} to cache.", id);
        if (cache.add(id)) return true;
        logger->warn("Failed to move {} to cache: {}", id, errmsg(store));
    }
    hooks.deleted_asset(id);
    return true;
}

bool AssetManager::remove_asset(int64_t id) {
    auto run = [&](const char* table) {
        std::lock_guard<std::mutex> hold(store.db_mutex());
        sqlite3_exec(store.connection(), fmt::format("DELETE FROM {} WHERE id = {}", table, id).c_str(), nullptr,
                     nullptr, nullptr);
    };
    run(kTracks);
    if (locker.contains(id)) {
        run(kLocker);
        return locker.remove(id);
    }
    if (cache.contains(id)) {
        run(kCache);
        return cache.remove(id);
    }
    return false;
}

// ---- downloads -------------------------------------------------------------------

bool AssetManager::download(const std::weak_ptr<Asset>& weak) {
    auto asset = weak.lock();
    if (!asset) return false;
    asset->transition_to_fetching_file_info();
    std::unique_ptr<request> req;
    if (full_track) {
        logger->info("Downloading full track");
        req = std::make_unique<request>(fmt::format("/catalog/tracks/{}/download/", asset->id).c_str());
        req->addData("meta", Borrow, "true", Borrow);
    } else {
        logger->info("Downloading preview");
        req = std::make_unique<request>(fmt::format("/catalog/tracks/{}/", asset->id).c_str());
    }
    if (asset->quality_set) req->addData("quality", Borrow, asset->asset_quality_to_string(), Copy);
    const std::shared_ptr<Session> shared = session;
    const uint64_t generation = session->generation;
    networking.send(std::move(req), [shared, generation, weak](request*, Response& reply) {
        auto held = shared->lock->lock();
        if (!held.owns_lock) return;
        if (AssetManager* manager = shared->live(generation)) manager->save_metadata_and_start_download(weak, reply);
    });
    return true;
}

std::string AssetManager::get_error(const Response& reply) {
    json_unique_ptr body = util::parse_json(reply.body.c_str());
    if (body) {
        if (auto error = text_at(body.get(), "error")) return *error;
        if (auto detail = text_at(body.get(), "detail")) return *detail;
    }
    return status::name(static_cast<uint32_t>(reply.code));
}

void AssetManager::download_complete_with_error(const std::weak_ptr<Asset>& weak, Response& reply) {
    load::status status;
    switch (reply.code) {
        case 23: status = load::Cancelled; break;
        case 401:
        case 403: status = load::LoginRequired; break;
        case 404: status = load::UnknownTrack; break;
        default: status = load::DownloadError; break;
    }
    download_complete(weak, 0, status, get_error(reply));
}

bool AssetManager::db_save_metadata(Asset& asset, json& reply) {
    DbHooks::Metadata row;
    row.id = asset.id;
    if (full_track) {
        const json* length = reply.intAtKey("length_ms");
        if (!length) throw std::runtime_error(fmt::format("Track {} save error: No 'length_ms'.", asset.id));
        row.stream_quality = text_at(&reply, "stream_quality");
        if (!row.stream_quality)
            throw std::runtime_error(fmt::format("Track {} save error: No 'stream_quality'.", asset.id));
        if (!text_at(&reply, "location"))
            throw std::runtime_error(fmt::format("Track {} save error: No 'location'.", asset.id));
        row.length_ms = length->value.integer;
    } else {
        row.length_ms = 120000;
        row.stream_quality = std::string("2_min_preview");
    }
    row.name = text_at(&reply, "name");
    row.artists = get_artists(reply);
    if (const json* bpm = reply.intAtKey("bpm")) row.bpm = static_cast<int32_t>(bpm->value.integer);
    row.key = text_at(reply.objectAtKey("key"), "name");
    const json* release = reply.objectAtKey("release");
    row.album_artwork = text_at(release ? release->objectAtKey("image") : nullptr, "uri");
    row.release_name = text_at(release, "name");
    row.genre = text_at(reply.objectAtKey("genre"), "name");
    reply.deleteFromObject("location");
    char* printed = reply.print(false);
    if (!printed) throw std::runtime_error(fmt::format("Track {} save error: out of memory.", asset.id));
    row.json = printed;
    free(printed);

    std::lock_guard<std::mutex> hold(store.db_mutex());
    const DbHooks::Result result =
        store.has_row(kTracks, asset.id) ? hooks.update_metadata(row) : hooks.insert_metadata(row);
    if (!result.success) throw std::runtime_error(result.error);
    return true;
}

void AssetManager::save_metadata_and_start_download(const std::weak_ptr<Asset>& weak, Response& reply) {
    auto asset = weak.lock();
    if (!asset) return;
    if (!reply.success) return download_complete_with_error(weak, reply);
    json_unique_ptr body = util::parse_json(reply.body.c_str());
    if (!body) return download_complete(weak, 0, load::DownloadError, "Failed to parse metadata response");
    std::string address;
    if (full_track) {
        const auto location = text_at(body.get(), "location");
        if (!location) return download_complete(weak, 0, load::DownloadError, "No 'location'");
        if (!body->intAtKey("length_ms") || !text_at(body.get(), "stream_quality"))
            return download_complete(weak, 0, load::DownloadError, "Not available for streaming");
        address = *location;
    } else {
        const auto sample = text_at(body.get(), "sample_url");
        if (!sample) return download_complete(weak, 0, load::DownloadError, "No sample url");
        address = *sample;
    }
    try {
        db_save_metadata(*asset, *body);
    } catch (const std::exception& error) {
        logger->error("Failed to write to disk: {}", error.what());
        return download_complete(weak, 0, load::DiskError, "Failed to write metadata to disk");
    }
    asset->transition_to_downloading();

    const std::shared_ptr<Session> shared = session;
    const uint64_t generation = session->generation;
    auto transfer = std::make_shared<Transfer>();
    auto progress = [shared, generation, weak, transfer](char* data, size_t length, size_t so_far,
                                                         size_t total) -> size_t {
        auto held = shared->lock->lock();
        if (!held.owns_lock) return 0;
        AssetManager* manager = shared->live(generation);
        return manager ? manager->download_progress(weak, *transfer, data, length, so_far, total) : 0;
    };
    auto done = [shared, generation, weak, transfer](request*, Response& result) {
        auto held = shared->lock->lock();
        if (!held.owns_lock) return;
        AssetManager* manager = shared->live(generation);
        if (!manager) return;
        if (!result.success) return manager->download_complete_with_error(weak, result);
        const std::string mismatch = length_mismatch(*transfer, result.headers);
        if (mismatch.empty())
            manager->download_complete(weak, transfer->received, load::FullyLoaded,
                                       status::name(static_cast<uint32_t>(result.code)));
        else
            manager->download_complete(weak, 0, load::DownloadError, mismatch);
    };
    networking.download(std::make_unique<request>(address.c_str()), std::move(progress), std::move(done));
}

uint64_t AssetManager::download_progress(const std::weak_ptr<Asset>& weak, Transfer& transfer, const char* data,
                                         uint64_t length, uint64_t so_far, uint64_t total) {
    auto asset = weak.lock();
    if (!asset) return 0;
    // An unknown length arrives as the largest value; a length below what has
    // already arrived was wrong (a size probe that was not the body's).
    const bool known = total != std::numeric_limits<uint64_t>::max() && total != 0;
    if (asset->expected_size == 0 && known) asset->expected_size = total;
    if (known) transfer.probed = total;
    const bool written = asset->writer && asset->writer->write(data, length);
    if (written) transfer.received += length;
    {
        auto asset_lock = asset->lock.lock();
        // A failure is recorded even when nobody follows the download any
        // more: an asset left downloading would be reused by the next open
        // and wait for a transfer that has ended.
        if (!written) {
            if (asset->writer) logger->error("Track {} not stored: {}", asset->id, asset->writer->failure());
            asset->transition_to_download_error({load::DiskError, "Failed to write bytes to disk"});
        } else if (asset_lock.owns_lock) {
            // While the length is unknown, the total is what exists so
            // far: never more than a reader could be given.
            const uint64_t reported = known && total >= so_far ? total : so_far;
            asset->notify_readers(load::DownloadProgress, static_cast<uint32_t>(so_far),
                                  static_cast<uint32_t>(reported));
        }
    }
    return written ? length : 0;
}

void AssetManager::download_complete(const std::weak_ptr<Asset>& weak, uint64_t received, load::status status,
                                     const std::string& message) {
    auto asset = weak.lock();
    if (!asset) return;
    bool failed = status != load::FullyLoaded;
    if (!failed) {
        // The transfer checked the body against its own length; the file
        // is checked against the count of bytes it was given before it
        // takes the asset's path.
        if (asset->writer && asset->writer->flush() && asset->writer->commit(received)) {
            logger->info("Track {} downloaded", asset->id);
            asset->transition_to_downloaded(received);
        } else {
            if (asset->writer) logger->error("Track {} not stored: {}", asset->id, asset->writer->failure());
            asset->transition_to_download_error({load::DiskError, "Failed to write final bytes to disk"});
            failed = true;
        }
    } else {
        // Taken for add_to_locker's sake; a stopped lock (the last caller's
        // reader closed during the download) does not keep the failure from
        // being recorded, or the asset would stay open and downloading.
        auto asset_lock = asset->lock.lock();
        // A chunk that could not be written aborts the transfer, which then
        // ends as cancelled: the reader is told the cause, the disk.
        if (!(asset->state == Asset::download_error && asset->status.first == load::DiskError))
            asset->transition_to_download_error({status, message});
    }
    if (failed) {
        logger->warn("Track {} - {}", asset->id, asset->status.second);
        cache.remove(asset->id);
        locker.remove(asset->id);
    }
    notify_all_readers(*asset, asset->status.first);
    close_managed_readers(*asset);
    // Readers that callers still hold keep the failed asset and its status;
    // the next opening (a read, a locker add) starts from scratch instead of
    // being told this failure again.
    if (failed && opened.isOpen(asset)) opened.retire(asset);
}

// ---- play events -----------------------------------------------------------------

PlayEventData AssetManager::get_asset_data(void* handle) {
    // Runs on the analytics thread without the client lock: the handle is
    // looked up in a mirror of the reader table kept under its own mutex, and
    // the statement is stepped under the store's mutex.
    PlayEventData data;
    std::lock_guard<std::mutex> hold(mirror_mutex);
    auto found = mirror.find(handle);
    if (found == mirror.end()) return data;
    const int64_t id = found->second;
    std::lock_guard<std::mutex> db_hold(store.db_mutex());
    sqlite3_stmt* statement = track_info_statement.get();
    sqlite3_bind_int64(statement, 1, id);
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        data.found = true;
        data.item_id = id;
        data.stream_quality = column_text(statement, 0);
        data.length_ms = static_cast<uint32_t>(sqlite3_column_int64(statement, 1));
    } else {
        logger->error("Analytics failed to add metadata to track {}: {}.", id, errmsg(store));
    }
    sqlite3_reset(statement);
    return data;
}

}  // namespace dudovozi
