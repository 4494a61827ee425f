/*
 * Opens the SQLite database, replaces it if it is damaged, brings its schema up to date and
 * shrinks it when it is too large, all within the DataStore constructor. Other classes then build
 * their statements through prepare and hold them as DbStatement, which finalizes each one exactly
 * once. Those holders must be gone before the store, because its destructor closes the connection.
 */
#include "dudovozi/data_store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "dudovozi/asset_store.h"
#include "dudovozi/etags.h"
#include "dudovozi/logger.h"

namespace dudovozi {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Only these mean the file itself is beyond use. Busy, locked, permission or
// I/O errors say nothing about the content, and deleting the file then would
// throw away the user's cache and locker lists for a passing condition.
bool is_damaged(int code) {
    // Extended codes keep the primary code in the low byte: 267, a form of SQLITE_CORRUPT, gives
    // 267 & 0xff = 11, which is SQLITE_CORRUPT itself.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A journal left beside a damaged file belongs to it; rolled back into the
// fresh database it would damage that one too.
void delete_database_files(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

}  // namespace

DbStatement::DbStatement(DbStatement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }

DbStatement& DbStatement::operator=(DbStatement&& other) noexcept {
    if (this != &other) {
        // Finalized here rather than leaked: an assignment over a live
        // statement would otherwise keep the connection from closing.
        if (statement_) sqlite3_finalize(statement_);
        statement_ = other.statement_;
        other.statement_ = nullptr;
    }
    return *this;
}

DbStatement::~DbStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

sqlite3* make_db(const std::string& path) {
    sqlite3* db = nullptr;
    // Asked before the open, which would create the file; a file that was already there keeps its
    // permissions.
    const bool existed = access(path.c_str(), F_OK) == 0;
    // The user's tracks, plays and lists are private, like the login files:
    // SQLite creates the file world-readable (empty until the first write),
    // and gives its journals the bits of the database file.
    if (sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr) == SQLITE_OK && !existed) chmod(path.c_str(), 0600);
    if (db) sqlite3_busy_timeout(db, DataStore::BUSY_TIMEOUT_MS);
    return db;
}

void close_db(sqlite3* db, ILogger& logger) {
    if (!db) return;
    // SQLite refuses with SQLITE_BUSY while a statement is still unfinalized, and the connection
    // then stays open.
    const int code = sqlite3_close(db);
    if (code != SQLITE_OK)
        logger->error("Failed to close database {}. Error code: {}, message: '{}'.", static_cast<const void*>(db), code,
                      sqlite3_errmsg(db));
}

DbStatement prepare(DataStore& store, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(store.connection(), sql.c_str(), static_cast<int>(sql.size()) + 1, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        throw std::runtime_error(fmt::format("Failed to prepare {}: {}", sql, sqlite3_errmsg(store.connection())));
    }
    return DbStatement(statement);
}

DataStore::DataStore(ILogger& logger_, const std::string& path, uint64_t size_limit) : logger(logger_) {
    db = make_db(path);
    try {
        const int check = run_check();
        // The handle is closed before the files are deleted, and make_db then starts an empty
        // database, whose version 0 sends it through all the migrations below.
        if (check != SQLITE_OK && is_damaged(check)) {
            close_db(db, logger);
            delete_database_files(path);
            db = make_db(path);
        }

        const int32_t version = get_schema_version();
        if (version != -1) logger->debug("Database schema version: {}", version);
        // A failed read gives -1, which becomes 4294967295 as unsigned, so migrate_db sees a
        // target below the start and refuses. A database newer than this code is refused in the
        // same way and keeps its version. The new version is written only after every step has
        // succeeded.
        if (version != static_cast<int32_t>(SCHEMA_VERSION)) {
            logger->info("Migrating database from schema {} to {}.", version, SCHEMA_VERSION);
            if (migrate_db(static_cast<uint32_t>(version), SCHEMA_VERSION)) {
                if (set_schema_version(static_cast<int32_t>(SCHEMA_VERSION)))
                    logger->debug("Database migration successful.");
                else
                    logger->error("Database migration unsuccessful.");
            }
        }

        struct stat info;
        // A limit of 0 makes any non-empty file oversized. Purging alone only frees pages inside
        // the file; the vacuum is what gives the space back to the disk.
        if (stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) > size_limit) {
            logger->info("Database oversized ({} > {}). Cleaning.", static_cast<uint64_t>(info.st_size), size_limit);
            AssetStore::db_purge_tables(*this, logger);
            if (sqlite3_exec(db, "vacuum", nullptr, nullptr, nullptr) != SQLITE_OK)
                logger->error("Failed to vacuum database: {}.", sqlite3_errmsg(db));
        }
    } catch (...) {
        // A destructor does not run when its constructor throws, so the connection has to be
        // closed here.
        close_db(db, logger);
        db = nullptr;
        throw;
    }
}

DataStore::~DataStore() { close_db(db, logger); }

// Locks mutex_, which is not recursive, so it must not be called with that mutex held; the same
// goes for set_schema_version.
int DataStore::run_check() {
    std::lock_guard<std::mutex> guard(mutex_);
    const int code = sqlite3_exec(db, "PRAGMA quick_check;", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) logger->error("Failed to check if database is ok: {}", sqlite3_errmsg(db));
    return code;
}

bool DataStore::check_db() { return run_check() == SQLITE_OK; }

int32_t DataStore::get_schema_version() {
    sqlite3_stmt* statement = nullptr;
    int32_t version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int(statement, 0);
    else
        logger->error("Failed to get database schema version: {}.", sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return version;
}

bool DataStore::set_schema_version(int32_t version) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string sql = fmt::format("PRAGMA user_version = {}", version);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    logger->error("Failed to updated database schema version: {}.", sqlite3_errmsg(db));
    return false;
}

// Each step gets the version it starts from, while ran_migrations records the one it leads to:
// going from 2 to 4 runs steps 2 and 3 and records 3 and 4. The record is made before the step
// runs, so it also covers a step that fails.
bool DataStore::migrate_db(uint32_t from, uint32_t to) {
    if (to < from) return false;
    while (from != to) {
        ran_migrations.insert(from + 1);
        if (!AssetStore::db_migrate_tables(*this, logger, from)) return false;
        if (!Etags::DbInfo::db_migrate_tables(*this, logger, from)) return false;
        ++from;
    }
    return true;
}

bool DataStore::ran_migration(uint32_t version) const { return ran_migrations.count(version) != 0; }

// The table name is formatted in because SQLite binds values, not identifiers. False can mean no
// such row, no such table or a failed query.
bool DataStore::has_row(const std::string& table, int64_t id) {
    DbStatement statement;
    try {
        statement = prepare(*this, fmt::format("SELECT id FROM {} WHERE id = ?", table));
    } catch (const std::runtime_error&) {
        logger->debug("Exception occurred during DB row query: {}.", sqlite3_errmsg(db));
        return false;
    }
    if (sqlite3_bind_int64(statement.get(), 1, id) != SQLITE_OK) {
        logger->debug("Exception occurred during DB row query: {}.", sqlite3_errmsg(db));
        return false;
    }
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

}  // namespace dudovozi
