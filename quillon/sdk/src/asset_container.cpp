/*
 * Keeps a capped set of ids in memory in step with a database table. load fills the set from the
 * rows and has to run first; add and remove then change the table before the set, holding the
 * store's mutex. add does not check the capacity, so callers ask is_full beforehand.
 */
#include "dudovozi/asset_container.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace dudovozi {

// SQL parameters cannot stand for table names, so the name is formatted in; ids are bound.
AssetContainer::AssetContainer(DataStore& store_, uint64_t capacity_, const std::string& table)
    : store(store_),
      capacity(capacity_),
      select_statement(prepare(store, fmt::format("SELECT id FROM {}", table))),
      insert_statement(prepare(store, fmt::format("INSERT INTO {} VALUES (?)", table))),
      delete_statement(prepare(store, fmt::format("DELETE FROM {} WHERE id = ?", table))) {}

bool AssetContainer::load() {
    std::lock_guard<std::mutex> guard(store.db_mutex());
    // Rows past the capacity are deleted after the scan, not during it: with capacity 2 and rows
    // 5, 7, 9 read in that order, 9 goes.
    std::vector<int64_t> overflow;
    while (sqlite3_step(select_statement.get()) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(select_statement.get(), 0);
        if (ids.size() < capacity)
            ids.insert(id);
        else
            overflow.push_back(id);
    }
    sqlite3_reset(select_statement.get());
    for (int64_t id : overflow) {
        sqlite3_bind_int64(delete_statement.get(), 1, id);
        sqlite3_step(delete_statement.get());
        sqlite3_reset(delete_statement.get());
    }
    return true;
}

bool AssetContainer::add(int64_t id) {
    if (contains(id)) return true;
    std::lock_guard<std::mutex> guard(store.db_mutex());
    sqlite3_bind_int64(insert_statement.get(), 1, id);
    const int code = sqlite3_step(insert_statement.get());
    // A row that is there already (its delete failed, on a full disk say)
    // is the entry wanted: refusing it would refuse the track until the
    // next start reads the table again.
    const int extended = sqlite3_extended_errcode(store.connection());
    // The extended code belongs to the step above only while the mutex keeps other statements off
    // the connection.
    if (code == SQLITE_DONE ||
        (code == SQLITE_CONSTRAINT && (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE)))
        ids.insert(id);
    sqlite3_reset(insert_statement.get());
    // False when the insert failed for another reason.
    return contains(id);
}

bool AssetContainer::remove(int64_t id) {
    if (!contains(id)) return false;
    std::lock_guard<std::mutex> guard(store.db_mutex());
    sqlite3_bind_int64(delete_statement.get(), 1, id);
    sqlite3_step(delete_statement.get());
    sqlite3_reset(delete_statement.get());
    // Dropped even if the delete failed; add copes with the leftover row.
    ids.erase(id);
    return true;
}

}  // namespace dudovozi
