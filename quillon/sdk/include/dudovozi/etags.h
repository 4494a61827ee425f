#pragma once
// The ETag table of the playlist page cache: one row per playlist identifier
// with the resource name and the ETag of its last full reply.

#include <cstdint>
#include <mutex>
#include <string>

#include "dudovozi/data_store.h"

namespace dudovozi {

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

    // Prepares the three statements; throws std::runtime_error when one
    // cannot be prepared. The store must outlive this object.
    explicit Etags(DataStore& store);

    // The stored tag, or "" when there is none or the lookup fails.
    std::string get(int64_t id, const std::string& resource_name);
    // Failures are ignored: the next request is then simply unconditional.
    void set(int64_t id, const std::string& resource_name, const std::string& etag);
    void destroy(int64_t id, const std::string& resource_name);

private:
    // The connection may be shared with other components of the store.
    std::mutex& mutex;
    DbStatement select_statement;
    DbStatement replace_statement;
    DbStatement delete_statement;
};

}  // namespace dudovozi
