#pragma once
// The ids of one asset table (the cache or the offline locker) held in memory
// beside their SQLite table, with the most ids the table may keep. Relies on
// the client-wide lock of its caller and takes the store's mutex around its
// statements.

#include <cstdint>
#include <set>
#include <string>

#include "dudovozi/data_store.h"

namespace dudovozi {

class AssetContainer {
public:
    // Prepares the table's statements; throws as prepare() does.
    AssetContainer(DataStore& store, uint64_t capacity, const std::string& table);

    // Reads the table once; rows beyond the capacity are deleted from it.
    bool load();
    // Callers check is_full() first: add does not. False when the insert
    // failed (SQLite's message is left on the connection).
    bool add(int64_t id);
    // The id leaves the set even when the delete fails in the database.
    bool remove(int64_t id);
    bool contains(int64_t id) const { return ids.count(id) != 0; }
    bool is_full() const { return ids.size() == capacity; }
    const std::set<int64_t>& list() const { return ids; }

private:
    DataStore& store;
    uint64_t capacity;
    DbStatement select_statement;
    DbStatement insert_statement;
    DbStatement delete_statement;
    std::set<int64_t> ids;
};

}  // namespace dudovozi
