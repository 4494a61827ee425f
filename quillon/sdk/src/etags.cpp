#include "dudovozi/etags.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

#include "dudovozi/data_store.h"

namespace dudovozi {

bool Etags::DbInfo::db_migrate_tables(DataStore& store, ILogger&, uint32_t version) {
    if (version != 2) return true;
    const std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} ({} PRIMARY KEY, {} TEXT NOT NULL, {} TEXT NOT NULL)",
                                        DB_TABLE_NAME, DB_COLUMN_ID, DB_COLUMN_RESOURCE_NAME, DB_COLUMN_ETAG);
    if (sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(
            fmt::format("Failed to create table {}: {}", DB_TABLE_NAME, sqlite3_errmsg(store.connection())));
    return true;
}

}  // namespace dudovozi
