/*
 * Keeps one text tag per identifier in a table of the DataStore's database. The migration creates
 * the table, so a store must have been migrated before an Etags can be built on it. Three
 * statements are prepared once and reused by get, set and destroy, which is why each call holds
 * the store's mutex from the first bind to the final reset.
 */
#include "dudovozi/etags.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

#include "dudovozi/data_store.h"

namespace dudovozi {

bool Etags::DbInfo::db_migrate_tables(DataStore& store, ILogger&, uint32_t version) {
    // Only the step from version 2 to 3 concerns this table. A failure throws instead of returning
    // false, and so passes through migrate_db into the DataStore constructor, which closes the
    // database.
    if (version != 2) return true;
    const std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} ({} PRIMARY KEY, {} TEXT NOT NULL, {} TEXT NOT NULL)",
                                        DB_TABLE_NAME, DB_COLUMN_ID, DB_COLUMN_RESOURCE_NAME, DB_COLUMN_ETAG);
    if (sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(
            fmt::format("Failed to create table {}: {}", DB_TABLE_NAME, sqlite3_errmsg(store.connection())));
    return true;
}

namespace {
// Identifiers are bound whole: a 32-bit bind would make two playlists whose
// identifiers differ above bit 31 share one row.
bool bind_key(sqlite3_stmt* statement, int64_t id, const std::string& name) {
    return sqlite3_bind_int64(statement, 1, id) == SQLITE_OK &&
           sqlite3_bind_text(statement, 2, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

// SQLite rejects new bindings on a stepped statement until it is reset, so every path must end
// here, failed binds included.
void finish(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}
}  // namespace

Etags::Etags(DataStore& store)
    : mutex(store.db_mutex()),
      select_statement(prepare(store, fmt::format("SELECT etag FROM {} WHERE {}=? AND {}=?", DbInfo::DB_TABLE_NAME,
                                                  DbInfo::DB_COLUMN_ID, DbInfo::DB_COLUMN_RESOURCE_NAME))),
      replace_statement(prepare(store, fmt::format("REPLACE INTO {} ({},{},{}) VALUES(?,?,?)", DbInfo::DB_TABLE_NAME,
                                                   DbInfo::DB_COLUMN_ID, DbInfo::DB_COLUMN_RESOURCE_NAME,
                                                   DbInfo::DB_COLUMN_ETAG))),
      delete_statement(prepare(store, fmt::format("DELETE FROM {} WHERE {}=? AND {}=?", DbInfo::DB_TABLE_NAME,
                                                  DbInfo::DB_COLUMN_ID, DbInfo::DB_COLUMN_RESOURCE_NAME))) {}

std::string Etags::get(int64_t id, const std::string& resource_name) {
    std::lock_guard<std::mutex> lock(mutex);
    sqlite3_stmt* statement = select_statement.get();
    std::string tag;
    if (bind_key(statement, id, resource_name) && sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // Copied before finish, since the reset invalidates the column's text.
        if (text) tag = reinterpret_cast<const char*>(text);
    }
    finish(statement);
    return tag;
}

// The primary key is the identifier alone, so a REPLACE removes the earlier row of that identifier
// whatever resource name it had.
void Etags::set(int64_t id, const std::string& resource_name, const std::string& etag) {
    std::lock_guard<std::mutex> lock(mutex);
    sqlite3_stmt* statement = replace_statement.get();
    if (bind_key(statement, id, resource_name) &&
        sqlite3_bind_text(statement, 3, etag.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK)
        sqlite3_step(statement);
    finish(statement);
}

void Etags::destroy(int64_t id, const std::string& resource_name) {
    std::lock_guard<std::mutex> lock(mutex);
    sqlite3_stmt* statement = delete_statement.get();
    if (bind_key(statement, id, resource_name)) sqlite3_step(statement);
    finish(statement);
}

}  // namespace dudovozi
