/*
 * Keeps track records in SQLite: one table of metadata and two tables of ids, for the cache and
 * the locker. The size column ties the parts together: NULL means that no finished download is on
 * record, and the locker queries skip such rows. AssetStore creates, upgrades and cleans the
 * tables and answers locker queries with a JSON list passed to a callback. DbHooks holds prepared
 * statements that record plays, sizes and metadata as tracks come and go. The tables, size column
 * included, must exist before a DbHooks is built, because its statements are compiled against
 * them.
 */
#include "dudovozi/asset_store.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "dudovozi/json.h"
#include "dudovozi/logger.h"
#include "dudovozi/os_file.h"
#include "dudovozi/os_thread.h"
#include "dudovozi/track_asset.h"
#include "dudovozi/util.h"

namespace dudovozi {
namespace {

using namespace asset_tables;

// The text belongs to SQLite and describes the latest call on this connection, so it has to be
// read or copied before another call replaces it.
const char* errmsg(DataStore& store) { return sqlite3_errmsg(store.connection()); }

bool exec(DataStore& store, const std::string& sql) {
    return sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs one statement of a schema step inside the open transaction; on failure
// the transaction is rolled back and the step fails with SQLite's message.
void exec_or_roll_back(DataStore& store, const std::string& sql, const std::string& failure_format) {
    if (exec(store, sql)) return;
    // The message is built before the rollback, since ROLLBACK is itself a call on the connection
    // and would overwrite the error being reported.
    const std::string message = fmt::format(failure_format, errmsg(store));
    exec(store, "ROLLBACK");
    throw std::runtime_error(message);
}

// Copies the column, because SQLite's pointer is valid only until the statement is stepped, reset
// or finalized. A NULL column becomes an empty string, so callers can't tell the two apart.
std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Fills the callback's paging numbers for an unpaged answer: a result of 12 entries is passed as
// count 12, 12 on the page, page 1 of 1. Without a result all four numbers are -1. A record with
// no function is silently ignored.
void report(const PartnerQueryCallback& cb, query::status status, const char* text = kNullText,
            json* result = kNullJson) {
    if (!cb.function) return;
    const int32_t n = result ? static_cast<int32_t>(result->getArraySize()) : -1;
    const int32_t page = result ? 1 : -1;
    cb.function(cb.client, cb.user_data, kNullRequest, status, text, result, kNullText, kNullText, n, n, page, page);
}

// Prints the finished list and hands it to the callback; both are freed when
// it returns, so the callback copies what it keeps.
void report_list(const PartnerQueryCallback& cb, json_unique_ptr list) {
    // The printed text is a separate buffer from the list and is released with free once the
    // callback has returned.
    char* text = list->print(false);
    if (!text) {
        report(cb, query::OutOfMemory);
        return;
    }
    report(cb, query::Success, text, list.get());
    free(text);
}

// Wraps a stored metadata text as {"track": ...} at the end of the list.
bool append_locker_track(json& list, const unsigned char* stored) {
    json_unique_ptr entry(json::createObject());
    json_unique_ptr track = util::parse_json(reinterpret_cast<const char*>(stored));
    // Nothing has been attached yet at this point, so on failure both unique pointers free what
    // they hold and the list stays as it was. Past it, release hands the track to the entry and
    // the entry to the list, which leaves a single owner.
    if (!entry || !track) return false;
    entry->addToObject("track", track.release());
    list.addToArray(entry.release());
    return true;
}

// An absent value is stored as NULL and an empty string as empty text, so the difference survives
// in the table. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets the caller's string go
// away before the statement runs.
void bind_optional(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
    if (text)
        sqlite3_bind_text(statement, index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, index);
}

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Performs one upgrade step from the given version: 0 creates the tables of schema 1, 1 adds the
// size column of schema 2. A new database therefore needs both steps, in that order. Other
// versions change nothing and return true; a failed step throws.
bool AssetStore::db_migrate_tables(DataStore& store, ILogger& logger, uint32_t version) {
    if (version == 0) {
        if (!exec(store, "BEGIN")) throw std::runtime_error("Failed to begin migrating to schema 1");
        // The column order matters beyond this statement: insert_metadata fills the row by
        // position, so id is parameter 1, json is 16, and the size column added later is 17. The
        // doubled braces in the failure text survive the first format call as {}, which
        // exec_or_roll_back then fills with SQLite's message.
        exec_or_roll_back(store,
                          fmt::format("CREATE TABLE {} (id PRIMARY KEY,name VARCHAR(200),artists VARCHAR(255),"
                                      "num_plays INTEGER,length_ms INTEGER,stream_quality VARCHAR(32),bpm INTEGER,"
                                      "notes TEXT,key VARCHAR(32),rating INTEGER,album_artwork VARCHAR(2048),"
                                      "release_name VARCHAR(200),genre VARCHAR(200),date_added INTEGER,"
                                      "location VARCHAR(2048),json TEXT)",
                                      kTracks),
                          fmt::format("Failed to create table {}: {{}}", kTracks));
        exec_or_roll_back(store, fmt::format("CREATE TABLE {} (id PRIMARY KEY)", kCache),
                          "Failed to create cache table: {}");
        exec_or_roll_back(store, fmt::format("CREATE TABLE {} (id PRIMARY KEY)", kLocker),
                          "Failed to create locker table: {}");
        exec_or_roll_back(store, "COMMIT", "Failed to commit schema 1 migration: {}");
    } else if (version == 1) {
        // Existing rows get NULL in the new column, so the locker queries leave them out until a
        // size is recorded. A single statement is atomic by itself and needs no explicit
        // transaction.
        if (!exec(store, fmt::format("ALTER TABLE {} ADD size INTEGER", kTracks)))
            throw std::runtime_error(fmt::format("Failed to migrate to db schema 2: {}", errmsg(store)));
    } else {
        logger->debug("No track migrations found upgrading from version {}.", version);
    }
    return true;
}

// Deletes metadata rows that neither the cache nor the locker refers to. With tracks 5, 6 and 7, 5
// in the cache and 7 in the locker, the two left joins find no partner for 6 and that row alone is
// removed.
bool AssetStore::db_purge_tables(DataStore& store, ILogger&) {
    DbStatement unreferenced = prepare(
        store, fmt::format("SELECT t.id FROM {} t LEFT JOIN {} cache on cache.id = t.id LEFT JOIN {} locker on "
                           "locker.id = t.id WHERE cache.id is null AND locker.id is null",
                           kTracks, kCache, kLocker));
    // The ids are gathered first so that rows are not deleted from a table the SELECT is still
    // walking through.
    std::vector<int64_t> ids;
    int code;
    while ((code = sqlite3_step(unreferenced.get())) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(unreferenced.get(), 0));
    if (code != SQLITE_DONE) return true;

    DbStatement remove = prepare(store, fmt::format("DELETE FROM {} WHERE id = ?", kTracks));
    for (int64_t id : ids) {
        if (sqlite3_bind_int64(remove.get(), 1, id) != SQLITE_OK) continue;
        if (sqlite3_step(remove.get()) != SQLITE_DONE)
            throw std::runtime_error(fmt::format("Failed to clean up {} table: {}.", kTracks, errmsg(store)));
        // A stepped statement must be reset before it accepts a new binding; without this the next
        // bind would fail.
        sqlite3_reset(remove.get());
    }
    return true;
}

// Takes the track id from a file name, so 123.trk gives 123. A stem that doesn't start with a
// number, or one too large for the type, makes stoll throw a kind of logic_error, and both cases
// give 0, which callers treat as no id.
int64_t AssetStore::get_id(const std::string& file_name) {
    try {
        return std::stoll(os::file::get_stem(file_name));
    } catch (const std::logic_error&) {
        return 0;
    }
}

// Fills the size column, which must already exist, from the files in the folder: a 7.trk of 5000
// bytes sets size 5000 on track 7. An id without a row updates nothing and is no error. A failed
// update returns false and leaves the earlier ones in place.
bool AssetStore::db_add_size_column(DataStore& store, const std::string& folder) {
    DbStatement update = prepare(store, fmt::format("UPDATE {} SET size = ? WHERE id = ?", kTracks));
    for (const std::string& name : os::file::list_dir(folder, false)) {
        if (!util::ends_with(name, "trk")) continue;
        const std::string path = os::file::join(folder, name);
        const int64_t id = get_id(name);
        // A track file whose name yields no id can't be matched to a row, so it is removed from
        // disk.
        if (id == 0) {
            os::file::delete_file(path);
            continue;
        }
        sqlite3_bind_int64(update.get(), 1, static_cast<int64_t>(os::file::size(path)));
        sqlite3_bind_int64(update.get(), 2, id);
        if (sqlite3_step(update.get()) != SQLITE_DONE) return false;
        sqlite3_reset(update.get());
    }
    return true;
}

namespace {

// Reads the byte at length - 1. The starting value EOF is not 0, so a failed seek or a read past
// the end counts as not zero; a file that can't be opened gives false as well.
bool ends_with_zero_byte(const std::string& path, uint64_t length) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    int last = EOF;
    if (fseeko(file, static_cast<off_t>(length) - 1, SEEK_SET) == 0) last = fgetc(file);
    fclose(file);
    return last == 0;
}

}  // namespace

// Clears the recorded size of cached tracks whose file looks filled up to a block boundary with
// zeros. Tracks that are also in the locker are left alone. If a block were 1000 bytes, a size of
// 3000 would be a candidate and 3001 would not.
bool AssetStore::db_forget_padded_cache_sizes(DataStore& store, const std::string& folder) {
    DbStatement candidates = prepare(
        store, fmt::format("SELECT t.id,t.size FROM {} t INNER JOIN {} c ON c.id = t.id LEFT JOIN {} l ON l.id = t.id "
                           "WHERE l.id IS NULL AND t.size > 0 AND t.size % {} = 0",
                           kTracks, kCache, kLocker, Asset::kBlockSize));
    std::vector<int64_t> padded;
    int code;
    while ((code = sqlite3_step(candidates.get())) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(candidates.get(), 0);
        const auto size = static_cast<uint64_t>(sqlite3_column_int64(candidates.get(), 1));
        const std::string path = os::file::join(folder, fmt::format("{}.trk", id));
        // Being a multiple of the block size proves little, so the file must also still have the
        // recorded size and end in a zero byte. A missing or altered file keeps its row unchanged.
        if (os::file::size(path) == size && ends_with_zero_byte(path, size)) padded.push_back(id);
    }
    if (code != SQLITE_DONE) return false;
    DbStatement clear = prepare(store, fmt::format("UPDATE {} SET size = NULL WHERE id = ?", kTracks));
    for (int64_t id : padded) {
        sqlite3_bind_int64(clear.get(), 1, id);
        if (sqlite3_step(clear.get()) != SQLITE_DONE) return false;
        sqlite3_reset(clear.get());
    }
    return true;
}

// Returns an empty string both when the track has no row and when its quality is NULL.
std::string AssetStore::get_streaming_quality_for_track_id(int64_t id) {
    DbStatement statement = prepare(store, fmt::format("SELECT stream_quality from {} WHERE id = {}", kTracks, id));
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::string();
    return column_text(statement.get(), 0);
}

// Sends the locker's tracks to the callback as an array of {"track": ...} objects. Every path ends
// in a single report: the list, OutOfMemory, or DiskError.
void AssetStore::get_locker(PartnerQueryCallback&& cb) {
    json_unique_ptr list(json::createArray());
    if (!list) {
        logger->error("Failed to create json array.");
        report(cb, query::OutOfMemory);
        return;
    }
    sqlite3_stmt* statement = nullptr;
    // Only tracks whose download has completed: an entry whose download is
    // under way or failed has no whole file to offer.
    const std::string sql =
        fmt::format("SELECT json FROM {} a INNER JOIN {} l ON a.id = l.id WHERE a.size IS NOT NULL", kTracks, kLocker);
    int code = sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &statement, nullptr);
    // Takes ownership of the handle at once, so the early returns below finalize it too.
    DbStatement owned(statement);
    if (code == SQLITE_OK) {
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            // One entry that can't be built fails the whole query, so the callback never receives
            // a partial list as a success.
            if (!append_locker_track(*list, sqlite3_column_text(statement, 0))) {
                logger->error("Failed to allocate json structure for locker asset.");
                report(cb, query::OutOfMemory);
                return;
            }
        }
        if (code == SQLITE_DONE) {
            report_list(cb, std::move(list));
            return;
        }
    }
    // Reached both when the statement could not be prepared and when stepping stopped on an error
    // instead of SQLITE_DONE.
    logger->error("Failed to create list of offline tracks: {}.", errmsg(store));
    report(cb, query::DiskError);
}

// Finds locker tracks whose name or artists contain the text, ignoring case: "Ann" is lowered to
// "ann" and matches the name "Joanna". An empty text matches every track. The result tells whether
// the search itself worked, so no match still gives true, with an empty list.
bool AssetStore::search_locker(const std::string& text, PartnerQueryCallback&& cb) {
    const std::string needle = util::to_lower_copy(text);
    json_unique_ptr list(json::createArray());
    if (!list) {
        logger->error("Failed to create json array for results.");
        report(cb, query::OutOfMemory);
        return false;
    }
    // Held until the function returns, which includes the callback, so a callback must not start
    // another search on the same thread: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(store.db_mutex());
    sqlite3_stmt* statement = nullptr;
    const std::string sql = fmt::format(
        "SELECT assets.name,assets.artists,assets.json FROM {} assets INNER JOIN {} locker ON assets.id = locker.id "
        "WHERE assets.size IS NOT NULL",
        kTracks, kLocker);
    const bool prepared = sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
    DbStatement owned(statement);
    if (!prepared) {
        report(cb, query::DiskError);
        return false;
    }
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        json_unique_ptr entry(json::createObject());
        json_unique_ptr track = util::parse_json(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
        // Checked before the text is compared, so stored metadata that can't be parsed ends the
        // search even if that track would not have matched.
        if (!entry || !track) {
            logger->error("Failed to allocate json structure for locker asset.");
            report(cb, query::OutOfMemory);
            return false;
        }
        const std::string name = util::to_lower_copy(column_text(statement, 0));
        const std::string artists = util::to_lower_copy(column_text(statement, 1));
        // Skipping here drops the entry and the parsed track, which their unique pointers still
        // own.
        if (!needle.empty() && name.find(needle) == std::string::npos && artists.find(needle) == std::string::npos)
            continue;
        entry->addToObject("track", track.release());
        list->addToArray(entry.release());
    }
    if (code != SQLITE_DONE) {
        logger->error("Failed to search {}: {}.", text, errmsg(store));
        report(cb, query::DiskError);
        return false;
    }
    report_list(cb, std::move(list));
    return true;
}

// Prepares the statements once for reuse on later calls. The initializers read the store member,
// not the parameter, so store has to be declared before the statements in the class. The insert
// names no columns and needs exactly one placeholder per table column, 17 with size; adding a
// column means changing it as well.
DbHooks::DbHooks(DataStore& store_)
    : store(store_),
      add_play_statement(prepare(store, fmt::format("UPDATE '{}' SET num_plays = num_plays + 1 WHERE id = ?", kTracks))),
      set_size_statement(prepare(store, fmt::format("UPDATE {} SET size = :size WHERE id = :id", kTracks))),
      clear_size_statement(prepare(store, fmt::format("UPDATE {} SET size = null WHERE id = ?", kTracks))),
      insert_track_statement(
          prepare(store, fmt::format("INSERT INTO {} VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", kTracks))),
      update_track_statement(prepare(
          store, fmt::format("UPDATE {} SET name=?,artists=?,length_ms=?,stream_quality=?,bpm=?,key=?,album_artwork=?,"
                             "release_name=?,genre=?,json=? WHERE id=?",
                             kTracks))) {}

namespace {

// Steps a bound statement once and resets it; the statement's bindings stay
// for the caller to clear.
DbHooks::Result step_once(DataStore& store, sqlite3_stmt* statement) {
    DbHooks::Result result;
    if (sqlite3_step(statement) != SQLITE_DONE) {
        result.success = false;
        // Copied before the reset, so that no later call on the connection can change the text.
        result.error = errmsg(store);
    }
    // Done after a failure too, so that the shared statement can be bound again by the next call.
    sqlite3_reset(statement);
    return result;
}

DbHooks::Result bind_failed(DataStore& store, sqlite3_stmt* statement) {
    DbHooks::Result result{false, errmsg(store)};
    sqlite3_reset(statement);
    return result;
}

// Serves the statements whose single parameter is the track id. An id with no row changes nothing
// and still counts as success.
DbHooks::Result run_with_id(DataStore& store, sqlite3_stmt* statement, int64_t id) {
    if (sqlite3_bind_int64(statement, 1, id) != SQLITE_OK) return bind_failed(store, statement);
    return step_once(store, statement);
}

}  // namespace

DbHooks::Result DbHooks::opened_reader(int64_t id) { return run_with_id(store, add_play_statement.get(), id); }

// Clears the size but keeps the row, so the metadata and play count remain while the track drops
// out of the locker lists.
DbHooks::Result DbHooks::deleted_asset(int64_t id) { return run_with_id(store, clear_size_statement.get(), id); }

// Recording the size is what marks the download as finished; from then on a track in the locker
// appears in get_locker and search_locker. The parameters are looked up by name, so their order in
// the SQL doesn't matter here.
DbHooks::Result DbHooks::download_complete(int64_t id, uint64_t size) {
    sqlite3_stmt* statement = set_size_statement.get();
    if (sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":size"), static_cast<int64_t>(size)) !=
            SQLITE_OK ||
        sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":id"), id) != SQLITE_OK)
        return bind_failed(store, statement);
    return step_once(store, statement);
}

namespace {

// Binds the columns a metadata reply fills at the statement's parameter
// numbers for name, artists, length_ms, stream_quality, bpm, key,
// album_artwork, release_name, genre and json, in that order. Earlier
// bindings are cleared first, so no value of another track is carried over.
void bind_reply_columns(sqlite3_stmt* statement, const DbHooks::Metadata& row, const int (&at)[10]) {
    sqlite3_clear_bindings(statement);
    bind_optional(statement, at[0], row.name);
    bind_text(statement, at[1], row.artists);
    sqlite3_bind_int64(statement, at[2], row.length_ms);
    bind_optional(statement, at[3], row.stream_quality);
    sqlite3_bind_int(statement, at[4], row.bpm);
    bind_optional(statement, at[5], row.key);
    bind_optional(statement, at[6], row.album_artwork);
    bind_optional(statement, at[7], row.release_name);
    bind_optional(statement, at[8], row.genre);
    bind_text(statement, at[9], row.json);
}

}  // namespace

DbHooks::Result DbHooks::insert_metadata(const Metadata& row) {
    sqlite3_stmt* statement = insert_track_statement.get();
    // The numbers are column positions in the table, with gaps at 8, 10, 15 and 17: notes, rating,
    // location and size stay unbound and are stored as NULL. A new track thus counts as not
    // downloaded until download_complete runs.
    bind_reply_columns(statement, row, {2, 3, 5, 6, 7, 9, 11, 12, 13, 16});
    // The id, play count and date must be bound after bind_reply_columns, which clears earlier
    // bindings. The play count starts at 1.
    sqlite3_bind_int64(statement, 1, row.id);
    sqlite3_bind_int(statement, 4, 1);
    sqlite3_bind_int(statement, 14, static_cast<int32_t>(os::time_since_epoch()));
    // An id that already has a row breaks the primary key and comes back as a failed result;
    // existing rows go through update_metadata.
    Result result = step_once(store, statement);
    if (!result.success)
        result.error = fmt::format("Failed inserting row for track {} in {}: {}", row.id, kTracks, result.error);
    return result;
}

// Replaces the metadata of an existing row and leaves play count, notes, rating, date added,
// location and size alone, so refreshing a downloaded track doesn't make it look incomplete.
DbHooks::Result DbHooks::update_metadata(const Metadata& row) {
    sqlite3_stmt* statement = update_track_statement.get();
    // The first ten placeholders follow the helper's own order, so the positions run straight from
    // 1 to 10 and the id of the WHERE clause comes last, at 11.
    bind_reply_columns(statement, row, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    sqlite3_bind_int64(statement, 11, row.id);
    Result result = step_once(store, statement);
    if (!result.success)
        result.error = fmt::format("Failed updating row for track {} in {}: {}", row.id, kTracks, result.error);
    return result;
}

// Lists cached track ids with the fewest plays first: tracks 5, 8 and 9 with 3, 1 and 2 plays come
// out as 8, 9, 5. Ties have no fixed order. A read that fails partway throws, so the caller
// doesn't take a cut-off list for a full one.
std::vector<int64_t> DbHooks::try_to_get_least_played_cached_tracks() {
    DbStatement statement =
        prepare(store, fmt::format("SELECT a.id,a.num_plays FROM {} a INNER JOIN {} c ON a.id = c.id ORDER BY "
                                   "a.num_plays ASC",
                                   kTracks, kCache));
    std::vector<int64_t> ids;
    int code;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(statement.get(), 0);
        if (id == 0) return ids;
        ids.push_back(id);
    }
    if (code != SQLITE_DONE) throw std::runtime_error(errmsg(store));
    return ids;
}

}  // namespace dudovozi
