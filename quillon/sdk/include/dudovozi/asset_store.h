#pragma once
// The database side of the downloaded tracks: the tables tracks, track_cache
// and track_locker in the user's DataStore, their schema steps, the purge of
// rows nothing refers to, and the listing and search of the offline locker.
// The asset manager is built on AssetStore and keeps the tracks table in step
// with its assets through DbHooks.
//
// Database failures inside these helpers throw std::runtime_error (schema
// steps, purge, preparation) or come back as results and callback statuses;
// they are never silently dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dudovozi/data_store.h"
#include "dudovozi/query.h"

namespace dudovozi {

class ILogger;

namespace asset_tables {
constexpr const char* kTracks = "tracks";
constexpr const char* kCache = "track_cache";
constexpr const char* kLocker = "track_locker";
}  // namespace asset_tables

class AssetStore {
public:
    AssetStore(ILogger& logger, DataStore& store) : logger(logger), store(store) {}

    // The asset tables' schema step from `version` (0: the three tables in one
    // transaction; 1: the size column; others: nothing). Throws
    // std::runtime_error when a statement fails.
    static bool db_migrate_tables(DataStore& store, ILogger& logger, uint32_t version);
    // Deletes the tracks rows that neither the cache nor the locker lists;
    // asset files are not touched. Throws when a delete fails.
    static bool db_purge_tables(DataStore& store, ILogger& logger);
    // After the step to schema 2: records the file size of every asset file
    // of `folder` as its track's size and deletes asset files without an id.
    // False at the first failed update.
    static bool db_add_size_column(DataStore& store, const std::string& folder);
    // After the step to schema 4: earlier versions re-ran the back-fill above
    // on every token refresh, recording padded file lengths as track sizes.
    // A cached track whose recorded size could be such a length (a whole
    // number of blocks, equal to its file's length, the file ending in a zero
    // byte) has its size cleared, so the next start drops it from the cache
    // and it is downloaded again when played. Locker tracks are left as they
    // are: clearing them would re-download them at start, and a download that
    // fails (offline) takes a track out of the locker. False when a query fails.
    static bool db_forget_padded_cache_sizes(DataStore& store, const std::string& folder);
    // The leading decimal number of the file name's stem as strtoll reads it;
    // 0 when there is none or it does not fit.
    static int64_t get_id(const std::string& file_name);

    // The stored quality text of a track; empty when there is none.
    std::string get_streaming_quality_for_track_id(int64_t id);
    // Reports the locker as a JSON array of {"track": <stored metadata>}
    // through the callback. The caller holds the client-wide lock.
    void get_locker(PartnerQueryCallback&& cb);
    // The locker tracks whose name or artists contain `text`, compared in
    // lower case; an empty text lists all. Takes the store's mutex itself.
    bool search_locker(const std::string& text, PartnerQueryCallback&& cb);

protected:
    ILogger& logger;
    DataStore& store;
};

// The prepared statements behind the asset hooks and the metadata rows of the
// tracks table. Used with the client-wide lock (hooks) or the store's mutex
// (metadata) held; destroyed before the store.
class DbHooks {
public:
    struct Result {
        bool success = true;
        std::string error;  // SQLite's message when !success
    };

    // The columns a metadata reply fills; an absent text is stored as NULL.
    struct Metadata {
        int64_t id = 0;
        std::optional<std::string> name;
        std::string artists;
        int64_t length_ms = 0;
        std::optional<std::string> stream_quality;
        int32_t bpm = 0;
        std::optional<std::string> key;
        std::optional<std::string> album_artwork;
        std::optional<std::string> release_name;
        std::optional<std::string> genre;
        std::string json;
    };

    // Throws the std::runtime_error of prepare() when a statement cannot be
    // prepared; the statements made before it are finalized.
    explicit DbHooks(DataStore& store);

    Result opened_reader(int64_t id);
    Result download_complete(int64_t id, uint64_t size);
    Result deleted_asset(int64_t id);
    // A new row with num_plays 1 and date_added now.
    Result insert_metadata(const Metadata& row);
    // Replaces the reply's columns; plays, date, notes, rating and size stay.
    Result update_metadata(const Metadata& row);
    // Cached track ids by ascending play count; throws on a database error.
    std::vector<int64_t> try_to_get_least_played_cached_tracks();

private:
    DataStore& store;
    DbStatement add_play_statement;
    DbStatement set_size_statement;
    DbStatement clear_size_statement;
    DbStatement insert_track_statement;
    DbStatement update_track_statement;
};

}  // namespace dudovozi
