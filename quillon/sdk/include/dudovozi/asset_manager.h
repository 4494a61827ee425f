#pragma once
// The downloaded tracks of one user (or of guest mode): readers handed out on
// them, downloads that fill their files while those readers read, and the two
// sets that keep them on disk, the bounded cache (fewest plays evicted first)
// and the offline locker. The folder is reconciled with the tables each time
// a manager is built.
//
// Threads: the manager has no lock of its own. Every public operation runs
// with the owning client's lock held by the caller; the network callbacks
// take that lock themselves. A manager may be destroyed while its transfers
// are still in flight (logout, purge): every callback carries the manager's
// session and does nothing once that session has ended, so late replies
// never reach freed memory and destruction never waits for a transfer.

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "dudovozi/asset_container.h"
#include "dudovozi/asset_store.h"
#include "dudovozi/data_store.h"
#include "dudovozi/http_request.h"
#include "dudovozi/opened_assets.h"
#include "dudovozi/os_sync.h"
#include "dudovozi/track_asset.h"

namespace dudovozi {

class ILogger;
class Networking;

struct PlayEventData {
    bool found = false;
    int64_t item_id = 0;
    std::string stream_quality;
    uint64_t length_ms = 0;
};

// Thrown by the manager's constructor when another manager (in this process
// or another one) already works on the folder.
class AssetFolderInUse : public std::runtime_error {
public:
    explicit AssetFolderInUse(const std::string& folder);
};

// An open descriptor that holds a folder's exclusive lock until it closes.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int descriptor) : fd(descriptor) {}
    FolderLock(FolderLock&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    ~FolderLock();
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

private:
    int fd = -1;
};

class AssetManager : public AssetStore {
public:
    // In the folder; held with flock for the manager's whole life, because
    // its start-up reconciliation and its downloads rewrite the folder's files.
    static constexpr const char* kLockFileName = ".lock";

    // The signed-in client's defaults for the two limits it chooses itself:
    // room for a large offline crate, and enough readers for four decks with
    // their previews and analysis readers open at once.
    static constexpr uint64_t kDefaultLockerCapacity = 1000;
    static constexpr uint64_t kDefaultMaxOpenReaders = 16;

    struct Config {
        std::string folder;
        std::string extension = "trk";
        uint64_t cache_capacity = 20;
        uint64_t locker_capacity = kDefaultLockerCapacity;
        uint64_t max_open_readers = kDefaultMaxOpenReaders;
        uint64_t max_stream_quality = 3;  // 0 to 3, see stream_qualities
        bool full_track = true;           // false: previews
    };

    // Track id -> the internal readers the manager opened itself.
    class ManagedReaders : public std::map<int64_t, std::set<void*>> {
    public:
        void add(int64_t id, void* handle) { (*this)[id].insert(handle); }
    };

    // Indexed by quality rank.
    static const char* const stream_qualities[4];

    // Takes the folder's lock, reconciles the folder with the tables and may
    // start downloads. Throws AssetFolderInUse when the folder is locked, and
    // std::runtime_error when a start-up query fails.
    AssetManager(ILogger& logger, Networking& networking, DataStore& store, os::thread_synchronizer& client_lock,
                 Config config);
    // Ends the session first, so callbacks still in flight find it over.
    ~AssetManager();
    AssetManager(const AssetManager&) = delete;
    AssetManager& operator=(const AssetManager&) = delete;

    void post_init();

    void* open_reader(int64_t id, PartnerLoadCallback callback, bool quality_given, streamingQuality quality);
    bool close_reader(void* handle);
    std::string get_status_msg(void* handle);
    bool add_to_locker(int64_t id, PartnerLoadCallback callback);
    bool remove_from_locker(int64_t id);
    bool remove_asset(int64_t id);

    // Called by play-event analytics from its own thread; it never waits for
    // the client lock (see the source for how it stays safe).
    PlayEventData get_asset_data(void* handle);
    bool is_any_reader_open() const { return opened.size() != 0; }

    std::string get_path(int64_t id) const;
    static int64_t get_id(const std::string& file_name) { return AssetStore::get_id(file_name); }
    // 1 to 3 for the first of ".128k.", ".256k.", ".flac" found in the text,
    // 4 for none, -1 for a text holding "unknown" (never dropped).
    static int quality_rank(const std::string& text);

    // Read-only views for the client and for checks.
    const AssetContainer& cache_list() const { return cache; }
    const AssetContainer& locker_list() const { return locker; }
    size_t num_open_assets() const { return opened.size(); }
    uint64_t open_reader_limit() const { return max_open_readers; }
    uint64_t locker_limit() const { return locker_capacity; }

private:
    struct Session;
    struct Transfer;
    // Empty when the transfer's bytes are the whole track, else why not.
    static std::string length_mismatch(const Transfer& transfer, const std::vector<std::string>& headers);

    std::shared_ptr<Asset> open(int64_t id);
    std::shared_ptr<Asset> make_asset(int64_t id);
    void set_initial_state(Asset& asset);
    bool handle_download(const std::shared_ptr<Asset>& asset);
    bool remove_one_cached_asset();
    bool download(const std::weak_ptr<Asset>& weak);
    void save_metadata_and_start_download(const std::weak_ptr<Asset>& weak, Response& reply);
    uint64_t download_progress(const std::weak_ptr<Asset>& weak, Transfer& transfer, const char* data,
                               uint64_t length, uint64_t so_far, uint64_t total);
    void download_complete(const std::weak_ptr<Asset>& weak, uint64_t received, load::status status,
                           const std::string& message);
    void download_complete_with_error(const std::weak_ptr<Asset>& weak, Response& reply);
    static std::string get_error(const Response& reply);
    bool db_save_metadata(Asset& asset, json& reply);
    void close_managed_readers(Asset& asset);
    void* open_internal_reader(Asset& asset);
    void start_internal_download(const std::shared_ptr<Asset>& asset);

    static FolderLock lock_folder(const std::string& folder);
    void end_session_and_release();
    // Closes the asset in the table and forgets its handles for analytics.
    bool close_open_asset(const std::shared_ptr<Asset>& asset);

    void cleanup_asset_files();
    void sync_assets();
    void re_download_missing_locker_files();
    void delete_missing_cached_files();

    Networking& networking;
    DbStatement track_info_statement;
    std::string folder;
    std::string extension;
    uint64_t cache_capacity, locker_capacity, max_open_readers, max_stream_quality;
    bool full_track;
    std::string path_pattern;
    os::thread_synchronizer& client_lock;
    FolderLock folder_lock;
    std::shared_ptr<Session> session;
    OpenedAssets opened;
    AssetContainer cache;
    AssetContainer locker;
    ManagedReaders managed_readers;
    DbHooks hooks;
    // The handed-out readers as play-event analytics sees them: it must not
    // wait for the client lock, so it reads this copy under its own mutex.
    std::mutex mirror_mutex;
    std::unordered_map<void*, int64_t> mirror;
};

}  // namespace dudovozi
