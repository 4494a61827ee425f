// The track tables: schema steps, purge, the size column filled from files,
// the hook statements, eviction candidates and the offline locker's listing.
// What the code wrote is read back with the sqlite3 tool.
#include "dudovozi/asset_store.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "StoreTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using dudovozi::AssetStore;
using dudovozi::DataStore;
using dudovozi::DbHooks;
using dudovozi_test::CapturingLogger;
using dudovozi_test::QueryRecorder;
using dudovozi_test::sqlite3Tool;
namespace query = dudovozi::query;

namespace {

// Each test works on one open store whose database file the sqlite3 tool also reads and writes by
// path. A check made through ask() therefore sees only what the store's connection has committed,
// not changes still pending in a transaction.
class AssetTables : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dudovozi_test::freshFolder("tables");
        path = folder + "/sqlite3.db";
        // The cast comes before the shift because a plain int 1 cannot be shifted by 40 bits; the
        // value is 1099511627776.
        store = std::make_unique<DataStore>(log.get(), path, uint64_t(1) << 40);
        // Whatever opening the store logged is dropped, so a later log.has() can match only lines
        // from the test's own calls.
        log.clear();
    }
    void sql(const std::string& text) { sqlite3Tool(path, text); }
    std::string ask(const std::string& text) { return sqlite3Tool(path, text); }

    CapturingLogger log;
    std::string folder, path;
    // Declared last so that it is destroyed first, while the logger whose pointer it received
    // still exists.
    std::unique_ptr<DataStore> store;
};

// The fixture's store already has the current schema, so running a step again must collide with
// it: step 0 with the existing tracks table, step 1 with the existing size column. Each message is
// the step's own prefix followed by SQLite's error text.
TEST_F(AssetTables, SchemaStepsFailWithTheirMessagesAndRollBack) {
    const std::pair<uint32_t, const char*> onCurrentSchema[] = {
        {0, "Failed to create table tracks: table tracks already exists"},
        {1, "Failed to migrate to db schema 2: duplicate column name: size"},
    };
    for (const auto& [from, message] : onCurrentSchema) {
        try {
            AssetStore::db_migrate_tables(*store, log.get(), from);
            // ADD_FAILURE records the miss and lets the loop go on to the next step; FAIL would
            // return from the test here.
            ADD_FAILURE() << "no exception from " << from;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Only track_locker stays, so step 0 gets through the tracks and cache creations before it
    // fails. That leaves partial work for the rollback to undo.
    sql("DROP TABLE tracks; DROP TABLE track_cache;");
    try {
        AssetStore::db_migrate_tables(*store, log.get(), 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create locker table: table track_locker already exists");
    }
    // The tracks and cache creations of that attempt went with its rollback.
    EXPECT_EQ(ask("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), "etags\ntrack_locker");
    // Autocommit is 1 only when no transaction is open. A failed step that skipped its rollback
    // would leave it at 0.
    EXPECT_EQ(sqlite3_get_autocommit(store->connection()), 1);

    sql("DROP TABLE track_locker;");
    // Step 0 creates tracks without the size column, which is why step 1 can then add it without
    // the duplicate column error above: 16 columns plus size give the 17 counted below. Version 7
    // matches no step and counts as success, with only a debug line.
    EXPECT_TRUE(AssetStore::db_migrate_tables(*store, log.get(), 0));
    EXPECT_TRUE(AssetStore::db_migrate_tables(*store, log.get(), 1));
    EXPECT_TRUE(AssetStore::db_migrate_tables(*store, log.get(), 7));
    EXPECT_TRUE(log.has("debug: No track migrations found upgrading from version 7."));
    EXPECT_EQ(ask("SELECT count(*) FROM pragma_table_info('tracks');"), "17");
}

TEST_F(AssetTables, PurgeKeepsOnlyTracksThatTheCacheOrLockerLists) {
    sql("INSERT INTO tracks (id) VALUES (1),(2),(3),(4);"
        "INSERT INTO track_cache VALUES (1); INSERT INTO track_locker VALUES (3);");
    EXPECT_TRUE(AssetStore::db_purge_tables(*store, log.get()));
    EXPECT_EQ(ask("SELECT id FROM tracks ORDER BY id;"), "1\n3");
    // With both lists empty no track is protected, so the purge must clear the table rather than
    // treat empty lists as nothing to do.
    sql("DELETE FROM track_cache; DELETE FROM track_locker;");
    EXPECT_TRUE(AssetStore::db_purge_tables(*store, log.get()));
    EXPECT_EQ(ask("SELECT count(*) FROM tracks;"), "0");
}

TEST_F(AssetTables, SizeColumnIsFilledFromTheAssetFiles) {
    const std::string assets = dudovozi_test::freshFolder("assets");
    // The temporary stream is closed at the end of the statement, so all 3000 bytes are in the
    // file before its size is read.
    std::ofstream(assets + "/12.trk") << std::string(3000, 'x');
    std::ofstream(assets + "/abc.trk") << "orphan";
    std::ofstream(assets + "/notes.txt") << "keep";
    sql("INSERT INTO tracks (id) VALUES (12), (13);");
    EXPECT_TRUE(AssetStore::db_add_size_column(*store, assets));
    // quote() prints a missing value as the word NULL, which the tool would otherwise show as an
    // empty field. Row 13 has no file and keeps NULL instead of getting 0.
    EXPECT_EQ(ask("SELECT id, quote(size) FROM tracks ORDER BY id;"), "12|3000\n13|NULL");
    EXPECT_FALSE(fs::exists(assets + "/abc.trk"));
    EXPECT_TRUE(fs::exists(assets + "/notes.txt"));
    EXPECT_TRUE(fs::exists(assets + "/12.trk"));
}

// Leading spaces and a sign are accepted, and parsing stops at the first character that is not a
// digit. Zero stands for no usable number, and that includes overflow: twenty nines give 0, not
// the largest value, while INT64_MAX itself still parses.
TEST(AssetFileNames, IdIsTheLeadingNumberOfTheStem) {
    const std::pair<const char*, int64_t> cases[] = {
        {"12.trk", 12},   {" 7.trk", 7}, {"-3.trk", -3},         {"12abc.trk", 12},
        {"abc.trk", 0},   {".trk", 0},   {"folder/99.trk", 99},  {"99999999999999999999.trk", 0},
        {"9223372036854775807.trk", INT64_MAX},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(AssetStore::get_id(name), id) << name;
}

// Everything except id, name, key and the id inside json is fixed, so a test can compare whole
// rows. A null key leaves the field unset, which the insert stores as NULL.
DbHooks::Metadata row(int64_t id, const char* name, const char* key) {
    DbHooks::Metadata m;
    m.id = id;
    m.name = name;
    m.artists = "A,B";
    m.length_ms = 215000;
    m.stream_quality = "high.256k.aac";
    m.bpm = 124;
    if (key) m.key = key;
    m.album_artwork = "https://img/1.jpg";
    m.release_name = "Release";
    m.genre = "House";
    m.json = "{\"id\":" + std::to_string(id) + "}";
    return m;
}

TEST_F(AssetTables, HooksKeepTheTracksRowInStep) {
    DbHooks hooks(*store);
    const int64_t before = static_cast<int64_t>(time(nullptr));
    ASSERT_TRUE(hooks.insert_metadata(row(5, "Five", "A minor")).success);
    ASSERT_TRUE(hooks.insert_metadata(row(6, "Six", nullptr)).success);
    // A new row starts with one play. Notes, rating, location and size are not taken from the
    // metadata and begin as NULL.
    EXPECT_EQ(ask("SELECT id,name,artists,num_plays,length_ms,stream_quality,bpm,quote(notes),quote(key),"
                  "quote(rating),album_artwork,release_name,genre,quote(location),json,quote(size) FROM tracks;"),
              "5|Five|A,B|1|215000|high.256k.aac|124|NULL|'A minor'|NULL|https://img/1.jpg|Release|House|NULL|"
              "{\"id\":5}|NULL\n"
              "6|Six|A,B|1|215000|high.256k.aac|124|NULL|NULL|NULL|https://img/1.jpg|Release|House|NULL|"
              "{\"id\":6}|NULL");
    // The timestamp is in whole seconds, so it is bracketed by two clock readings. It is kept to
    // show later that an update leaves it alone.
    const int64_t added = std::stoll(ask("SELECT date_added FROM tracks WHERE id = 5;"));
    EXPECT_GE(added, before);
    EXPECT_LE(added, static_cast<int64_t>(time(nullptr)));

    EXPECT_TRUE(hooks.opened_reader(5).success);
    EXPECT_TRUE(hooks.opened_reader(5).success);
    // 5000000000 is above the 32-bit limit of 4294967295, so a size narrowed on its way to the
    // column would show up. The two opens raise the play count from 1 to 3.
    EXPECT_TRUE(hooks.download_complete(5, 5000000000ULL).success);
    EXPECT_EQ(ask("SELECT num_plays, size FROM tracks WHERE id = 5;"), "3|5000000000");

    DbHooks::Metadata changed = row(5, "Five again", nullptr);
    // An unset field overwrites the stored value with NULL instead of keeping it. Play count, size
    // and date_added are outside the update and must survive.
    changed.name.reset();
    changed.length_ms = 1;
    ASSERT_TRUE(hooks.update_metadata(changed).success);
    EXPECT_EQ(ask("SELECT quote(name), length_ms, quote(key), num_plays, size, date_added FROM tracks WHERE id = 5;"),
              "NULL|1|NULL|3|5000000000|" + std::to_string(added));
    // Only the size is cleared. The row stays, since a deleted row would make the query print
    // nothing instead of NULL.
    EXPECT_TRUE(hooks.deleted_asset(5).success);
    EXPECT_EQ(ask("SELECT quote(size) FROM tracks WHERE id = 5;"), "NULL");

    // A failed statement comes back as a Result with its message, unlike a failed prepare, which
    // throws from the constructor.
    const DbHooks::Result duplicate = hooks.insert_metadata(row(6, "Again", nullptr));
    EXPECT_FALSE(duplicate.success);
    EXPECT_EQ(duplicate.error, "Failed inserting row for track 6 in tracks: UNIQUE constraint failed: tracks.id");
}

TEST_F(AssetTables, HookStatementsThatCannotBePreparedThrow) {
    // The play and size statements prepare; the row insert does not.
    ASSERT_EQ(sqlite3_exec(store->connection(), "DROP TABLE tracks; CREATE TABLE tracks (id, num_plays, size);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    try {
        DbHooks hooks(*store);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 is a starts-with test, so the rest of the statement and SQLite's
        // reason are not pinned.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to prepare INSERT INTO tracks VALUES (", 0), 0u) << e.what();
    }
    // The destructor does not run for an object whose constructor threw, so the statements
    // prepared before the failure must be finalized on the way out. A null result means the
    // connection has none left.
    EXPECT_EQ(sqlite3_next_stmt(store->connection(), nullptr), nullptr);
}

TEST_F(AssetTables, LeastPlayedCachedTracksComeByPlayCount) {
    // Track 13 has the fewest plays but is only in the locker, so it must not be offered. The
    // cached ones sort by plays 1, 3, 5, 9.
    sql("INSERT INTO tracks (id, num_plays) VALUES (10, 5), (11, 1), (12, 3), (13, 0), (14, 9);"
        "INSERT INTO track_cache VALUES (10), (11), (12), (14); INSERT INTO track_locker VALUES (13);");
    DbHooks hooks(*store);
    EXPECT_EQ(hooks.try_to_get_least_played_cached_tracks(), (std::vector<int64_t>{11, 12, 10, 14}));
    // A zero id ends the list, whatever follows it.
    sql("INSERT INTO tracks (id, num_plays) VALUES (0, 2); INSERT INTO track_cache VALUES (0);");
    // Track 0 has 2 plays and sorts between 11 and 12, which cuts off 12, 10 and 14.
    EXPECT_EQ(hooks.try_to_get_least_played_cached_tracks(), (std::vector<int64_t>{11}));
}

TEST_F(AssetTables, StreamingQualityOfATrack) {
    sql("INSERT INTO tracks (id, stream_quality) VALUES (1, 'lossless.flac'), (2, NULL);");
    AssetStore assets(log.get(), *store);
    EXPECT_EQ(assets.get_streaming_quality_for_track_id(1), "lossless.flac");
    // A NULL quality and an unknown id both give an empty string, so the caller cannot tell them
    // apart.
    EXPECT_EQ(assets.get_streaming_quality_for_track_id(2), "");
    EXPECT_EQ(assets.get_streaming_quality_for_track_id(3), "");
}

// Only tracks 1 and 2 qualify for the listing. Track 3 is cached but not in the locker, track 4 is
// in the locker without a tracks row, and track 5 has no size.
class Locker : public AssetTables {
protected:
    void SetUp() override {
        // The base must run first, because it opens the store whose tables the inserts need.
        AssetTables::SetUp();
        // Track 5's download has not completed (no size): it has no whole
        // file to list yet.
        sql("INSERT INTO tracks (id, name, artists, json, size) VALUES "
            "(1, 'Deep Blue', 'Ann,Bob', '{\"id\":1,\"name\":\"Deep Blue\"}', 4000),"
            "(2, 'red light', 'Carla', '{\"id\":2}', 5000),"
            "(3, 'In Cache Only', 'Ann', '{\"id\":3}', 6000),"
            "(5, 'Deep Unfinished', 'Carla', '{\"id\":5}', NULL);"
            "INSERT INTO track_locker VALUES (1), (2), (4), (5); INSERT INTO track_cache VALUES (3);");
    }
};

TEST_F(Locker, ListReportsEveryLockerTrackWithARowAndAWholeFile) {
    AssetStore assets(log.get(), *store);
    QueryRecorder recorder;
    assets.get_locker(recorder.callback());
    ASSERT_EQ(recorder.reports.size(), 1u);
    const auto& r = recorder.reports[0];
    EXPECT_EQ(r.status, query::Success);
    // Each entry wraps the stored json text: track 2 has a name in its column but none in its
    // json, and none appears.
    EXPECT_EQ(r.text, "[{\"track\":{\"id\":1,\"name\":\"Deep Blue\"}},{\"track\":{\"id\":2}}]");
    EXPECT_EQ(r.result, r.text);
    EXPECT_FALSE(r.hasNext || r.hasPrevious);
    EXPECT_EQ(r.counts(), (std::vector<int>{2, 2, 1, 1}));

    sql("DELETE FROM track_locker;");
    assets.get_locker(recorder.callback());
    EXPECT_EQ(recorder.reports[1].status, query::Success);
    EXPECT_EQ(recorder.reports[1].text, "[]");
    EXPECT_EQ(recorder.reports[1].counts(), (std::vector<int>{0, 0, 1, 1}));
}

// Track 5 would match both "DEEP" and "carla" but stays out for want of a size. "cache" matches
// only track 3, which is not in the locker, and an empty needle matches every listable track.
TEST_F(Locker, SearchMatchesNameOrArtistsInLowerCase) {
    AssetStore assets(log.get(), *store);
    struct Case {
        const char* needle;
        const char* found;
    };
    const Case cases[] = {
        {"DEEP", "[{\"track\":{\"id\":1,\"name\":\"Deep Blue\"}}]"},
        {"carla", "[{\"track\":{\"id\":2}}]"},
        {"", "[{\"track\":{\"id\":1,\"name\":\"Deep Blue\"}},{\"track\":{\"id\":2}}]"},
        {"cache", "[]"},
        {"'; DROP TABLE tracks; --", "[]"},
    };
    for (const Case& c : cases) {
        QueryRecorder recorder;
        EXPECT_TRUE(assets.search_locker(c.needle, recorder.callback())) << c.needle;
        ASSERT_EQ(recorder.reports.size(), 1u);
        EXPECT_EQ(recorder.reports[0].status, query::Success);
        EXPECT_EQ(recorder.reports[0].text, c.found) << c.needle;
    }
    // The needle with SQL in it was treated as plain text: all four inserted rows are still there.
    EXPECT_EQ(ask("SELECT count(*) FROM tracks;"), "4");
}

// One row with unusable json fails the whole listing instead of being skipped, and broken text and
// NULL give the same status.
TEST_F(Locker, FailuresReachTheCallbackAsStatuses) {
    struct Case {
        const char* damage;
        query::status status;
        const char* logged;
    };
    const Case cases[] = {
        {"UPDATE tracks SET json = '{broken' WHERE id = 2;", query::OutOfMemory,
         "error: Failed to allocate json structure for locker asset."},
        {"UPDATE tracks SET json = NULL WHERE id = 1;", query::OutOfMemory,
         "error: Failed to allocate json structure for locker asset."},
        {"DROP TABLE track_locker;", query::DiskError,
         "error: Failed to create list of offline tracks: no such table: track_locker."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // The old store is closed before SetUp prepares the folder again. Otherwise the new one
        // would be opened on the same path while the old connection was still alive. The fresh
        // rows also keep one case's damage out of the next.
        store.reset();
        SetUp();
        sql(c.damage);
        AssetStore assets(log.get(), *store);
        QueryRecorder recorder;
        assets.get_locker(recorder.callback());
        // The search reports through the callback and also returns false, so the recorder holds
        // one report from each call.
        EXPECT_FALSE(assets.search_locker("", recorder.callback()));
        ASSERT_EQ(recorder.reports.size(), 2u);
        for (const auto& r : recorder.reports) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_FALSE(r.hasText || r.hasResult || r.hasNext || r.hasPrevious);
            // Failure sets all four counts to -1, which keeps it distinct from a successful empty
            // list with its leading zeros.
            EXPECT_EQ(r.counts(), (std::vector<int>{-1, -1, -1, -1}));
        }
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        // A null function is never called.
        assets.get_locker(dudovozi::PartnerQueryCallback{nullptr, nullptr, nullptr});
    }
}

}  // namespace
