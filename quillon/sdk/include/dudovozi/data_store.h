#pragma once
// One user's SQLite database. The constructor is the only place that checks,
// recreates, migrates and compacts the file; afterwards the store only lends
// its connection and its mutex to the components that keep tables in it.
//
// Threads: the constructor runs before any other thread knows the store.
// Statements on the connection are serialised either by db_mutex() or by the
// client-wide lock of the caller; prepare, has_row, get_schema_version and
// migrate_db take no lock. Every statement prepared on the store must be
// destroyed before it, since the destructor closes the connection.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace dudovozi {

class ILogger;

// Owns one prepared statement; finalizes it when destroyed or replaced.
class DbStatement {
public:
    DbStatement() = default;
    explicit DbStatement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    DbStatement(DbStatement&& other) noexcept;
    DbStatement& operator=(DbStatement&& other) noexcept;
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;
    ~DbStatement();

    sqlite3_stmt* get() const noexcept { return statement_; }
    explicit operator bool() const noexcept { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

class DataStore {
public:
    // 4 adds no table: its step is the check of recorded cache sizes that the
    // loading of a user runs once (AssetStore::db_forget_padded_cache_sizes).
    static constexpr uint32_t SCHEMA_VERSION = 4;
    // How long a statement waits for another connection's lock before it
    // fails with SQLITE_BUSY; the client and its playlist manager keep two
    // connections on one file.
    static constexpr int BUSY_TIMEOUT_MS = 5000;

    // Opens (creating when missing) the database at path; a file that SQLite
    // finds corrupt or not a database is replaced by an empty one, any other
    // failure of the check leaves the file alone. Brings the schema to
    // SCHEMA_VERSION and compacts a file larger than size_limit bytes. A
    // failing migration step throws std::runtime_error.
    DataStore(ILogger& logger, const std::string& path, uint64_t size_limit);
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    bool check_db();
    int32_t get_schema_version();  // -1 when it cannot be read
    bool set_schema_version(int32_t version);
    bool migrate_db(uint32_t from, uint32_t to);
    // Whether this object started the step that leads to `version`.
    bool ran_migration(uint32_t version) const;
    // Whether `table` holds a row with that id; false on every failure.
    bool has_row(const std::string& table, int64_t id);

    sqlite3* connection() const noexcept { return db; }
    std::mutex& db_mutex() noexcept { return mutex_; }

private:
    int run_check();

    ILogger& logger;
    std::mutex mutex_;
    sqlite3* db = nullptr;
    std::set<uint32_t> ran_migrations;
};

// Prepares the whole text on the store's connection; throws
// std::runtime_error "Failed to prepare <sql>: <message>" on failure.
DbStatement prepare(DataStore& store, const std::string& sql);

// The connection SQLite gives for the path, opened read-write and create,
// unchecked, with the store's busy time-out.
sqlite3* make_db(const std::string& path);
// Closes a non-null connection and logs a failing close.
void close_db(sqlite3* db, ILogger& logger);

}  // namespace dudovozi
