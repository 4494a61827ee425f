#pragma once
// The ETag table of the playlist page cache: one row per playlist identifier
// with the resource name and the ETag of its last full reply.

#include <cstdint>

namespace dudovozi {

class DataStore;
class ILogger;

class Etags {
public:
    struct DbInfo {
        static constexpr const char* DB_TABLE_NAME = "etags";
        static constexpr const char* DB_COLUMN_ID = "id";
        static constexpr const char* DB_COLUMN_RESOURCE_NAME = "resource_name";
        static constexpr const char* DB_COLUMN_ETAG = "etag";

        // The schema step owned by this table, run with the version the
        // database is migrated from: the table appears with version 3.
        // Throws std::runtime_error when the table cannot be made.
        static bool db_migrate_tables(DataStore& store, ILogger& logger, uint32_t version);
    };
};

}  // namespace dudovozi
