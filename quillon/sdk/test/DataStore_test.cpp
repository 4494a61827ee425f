// The user's database judged by the sqlite3 tool: the schema a new file gets,
// upgrades of files written by older versions, damaged files, and files that
// another process holds locked.
#include "dudovozi/data_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "StoreTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using dudovozi::DataStore;
using dudovozi::DbStatement;
using dudovozi_test::CapturingLogger;
using dudovozi_test::freshFolder;
using dudovozi_test::sqlite3Tool;

namespace {

// 2 to the power 40 bytes, far above any file made here, so opening a store with it doesn't
// trigger the size purge.
constexpr uint64_t kNoLimit = uint64_t(1) << 40;

// The spacing matters: SQLite keeps the text of CREATE TABLE as written and .schema prints it
// back, so these lines must agree with the final schema below.
const char* const kSchema1 =
    "CREATE TABLE tracks (id PRIMARY KEY,name VARCHAR(200),artists VARCHAR(255),num_plays INTEGER,length_ms "
    "INTEGER,stream_quality VARCHAR(32),bpm INTEGER,notes TEXT,key VARCHAR(32),rating INTEGER,album_artwork "
    "VARCHAR(2048),release_name VARCHAR(200),genre VARCHAR(200),date_added INTEGER,location VARCHAR(2048),json "
    "TEXT);\n"
    "CREATE TABLE track_cache (id PRIMARY KEY);\n"
    "CREATE TABLE track_locker (id PRIMARY KEY);\n";

// What the sqlite3 tool prints for a database at the current schema.
const char* const kFinalSchema =
    "CREATE TABLE tracks (id PRIMARY KEY,name VARCHAR(200),artists VARCHAR(255),num_plays INTEGER,length_ms "
    "INTEGER,stream_quality VARCHAR(32),bpm INTEGER,notes TEXT,key VARCHAR(32),rating INTEGER,album_artwork "
    "VARCHAR(2048),release_name VARCHAR(200),genre VARCHAR(200),date_added INTEGER,location VARCHAR(2048),json "
    "TEXT, size INTEGER);\n"
    "CREATE TABLE track_cache (id PRIMARY KEY);\n"
    "CREATE TABLE track_locker (id PRIMARY KEY);\n"
    "CREATE TABLE etags (id PRIMARY KEY, resource_name TEXT NOT NULL, etag TEXT NOT NULL);";

// A database as an older release left it at `version`, with one cached track.
std::string databaseAtVersion(const std::string& folder, int version) {
    // The steps add up, so version 3 runs all three blocks. Version 4 yields the same tables as 3
    // and differs only in user_version. The sqlite3 tool does the work, which keeps these files
    // independent of the store under test.
    const std::string path = folder + "/sqlite3.db";
    std::string script = "BEGIN;\n";
    if (version >= 1) {
        script += kSchema1;
        // The row and its cache entry are what the migration tests look for afterwards, to show
        // that an upgrade keeps data.
        script += "INSERT INTO tracks (id, name, num_plays) VALUES (42, 'kept', 7);\n";
        script += "INSERT INTO track_cache VALUES (42);\n";
    }
    if (version >= 2) script += "ALTER TABLE tracks ADD size INTEGER;\n";
    if (version >= 3)
        script += "CREATE TABLE IF NOT EXISTS etags (id PRIMARY KEY, resource_name TEXT NOT NULL, etag TEXT NOT NULL);\n";
    script += "COMMIT;\nPRAGMA user_version = " + std::to_string(version) + ";";
    sqlite3Tool(path, script);
    return path;
}

void expectSoundFinalDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "4");
    EXPECT_EQ(sqlite3Tool(path, ".schema"), kFinalSchema);
    EXPECT_EQ(sqlite3Tool(path, "PRAGMA integrity_check;"), "ok");
}

// Gives the steps this store ran itself, not the file's version: a file at version 2 yields {3,
// 4}, and a current one yields an empty set. Version 0 is probed too, so a step wrongly reported
// for it would show up.
std::set<uint32_t> ranMigrations(const DataStore& store) {
    std::set<uint32_t> ran;
    for (uint32_t v = 0; v <= 4; ++v)
        if (store.ran_migration(v)) ran.insert(v);
    return ran;
}

// How many descriptors of this process are open on the file.
int openDescriptors(const std::string& path) {
    // Linux lists a process's open descriptors here as links to their files. The comparison is by
    // path text, so the path must be in the absolute form the kernel reports. A link that can't be
    // read gives an empty path and isn't counted.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == fs::path(path)) ++count;
    }
    return count;
}

// A second process that holds an exclusive lock on the database until it is
// released or, with a hold time, until that time has passed.
class LockHolder {
public:
    LockHolder(const std::string& path, int holdMilliseconds) {
        // The child reports over ready whether it got the lock, and the parent ends the hold by
        // closing its end of release.
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Without this close the child would itself keep the write end open, and its read
            // below would never see the end of the pipe.
            close(release[1]);
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
            // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first
            // statement that needs it.
            const bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
            const char byte = locked ? 'L' : 'F';
            if (write(ready[1], &byte, 1) != 1) _exit(2);
            if (holdMilliseconds > 0) {
                usleep(static_cast<useconds_t>(holdMilliseconds) * 1000);
            } else {
                char ignored;
                // Nothing is ever written to this pipe. The read blocks until the parent closes
                // its end, then returns 0 and ends the loop.
                while (read(release[0], &ignored, 1) > 0) {
                }
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            // _exit skips the exit handlers and stream flushing that the child inherited from the
            // test program.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies early makes the read below return 0
        // instead of blocking, and locked_ stays false.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        // Blocks until the child has tried to take the lock, so once the constructor returns with
        // locked() true, the lock has been taken.
        locked_ = read(ready[0], &byte, 1) == 1 && byte == 'L';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    // Can be called twice, as happens when a test releases early and the destructor follows.
    // Waiting for the child ensures that its lock is gone on return; for a timed holder this lasts
    // until the hold time has passed.
    void release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST(DataStore, ANewFileGetsEveryTableAndTheLatestSchema) {
    CapturingLogger log;
    const std::string path = freshFolder("new") + "/sqlite3.db";
    {
        DataStore store(log.get(), path, kNoLimit);
        EXPECT_EQ(store.get_schema_version(), 4);
        // All four steps run one after another from version 0, so a new file follows the same path
        // as an upgraded one.
        EXPECT_EQ(ranMigrations(store), (std::set<uint32_t>{1, 2, 3, 4}));
    }
    EXPECT_TRUE(log.has("debug: Database schema version: 0")) << log.text();
    EXPECT_TRUE(log.has("info: Migrating database from schema 0 to 4."));
    EXPECT_TRUE(log.has("debug: No track migrations found upgrading from version 2."));
    EXPECT_TRUE(log.has("debug: Database migration successful."));
    expectSoundFinalDatabase(path);
}

TEST(DataStore, FilesOfOlderVersionsMigrateAndKeepTheirRows) {
    struct Case {
        int version;
        std::set<uint32_t> ran;
    };
    // Each case pairs a starting version with the steps that must run. Version 4 expects none, and
    // further down also expects no migration line in the log.
    for (const Case& c : {Case{1, {2, 3, 4}}, Case{2, {3, 4}}, Case{3, {4}}, Case{4, {}}}) {
        SCOPED_TRACE(c.version);
        CapturingLogger log;
        const std::string path = databaseAtVersion(freshFolder("old"), c.version);
        {
            DataStore store(log.get(), path, kNoLimit);
            EXPECT_EQ(ranMigrations(store), c.ran);
        }
        EXPECT_EQ(log.has("info: Migrating database from schema " + std::to_string(c.version) + " to 4."),
                  c.version != 4);
        expectSoundFinalDatabase(path);
        // The tool separates columns with '|'. The last 1 says that size is NULL, since the added
        // column has no value for a row written before it existed.
        EXPECT_EQ(sqlite3Tool(path, "SELECT id, name, num_plays, size IS NULL FROM tracks;"), "42|kept|7|1");
        EXPECT_EQ(sqlite3Tool(path, "SELECT id FROM track_cache;"), "42");
    }
}

// The fixed seed makes the damage the same on every run, so a failure can be repeated.
std::string randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Files SQLite calls corrupt or not a database are replaced, together with a
// journal left beside them. Each store is made in a child process, so a
// crash on the damaged file shows as a failure.
TEST(DataStore, DamagedFilesAreRecreatedWithoutTheirJournal) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* logged;
    };
    const Case cases[] = {
        {"random bytes", [](const std::string& path) { writeFile(path, randomBytes(8192, 7)); },
         "error: Failed to check if database is ok: file is not a database"},
        {"a header overwritten",
         [](const std::string& path) {
             std::string bytes = dudovozi_test::readText(path);
             // Overwrites the start of the signature that opens every SQLite file, leaving the
             // length and the rest unchanged.
             bytes.replace(0, 8, "XXXXXXXX");
             writeFile(path, bytes);
         },
         "error: Failed to check if database is ok: file is not a database"},
        {"a store cut short",
         [](const std::string& path) {
             std::string bytes = dudovozi_test::readText(path);
             // The header survives here, so SQLite still accepts the file as a database but finds
             // pages missing. That is why the expected message differs from the other two.
             writeFile(path, bytes.substr(0, bytes.size() / 2));
         },
         "error: Failed to check if database is ok: database disk image is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = databaseAtVersion(freshFolder("damaged"), 3);
        // Adds 400 rows with 400 hex digits each, about 160,000 characters, so the file spans many
        // pages and cutting it in half removes real content.
        sqlite3Tool(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                          "INSERT INTO tracks (id, json) SELECT 1000 + i, hex(randomblob(200)) FROM n;");
        c.damage(path);
        writeFile(path + "-journal", randomBytes(4096, 8));
        // The log lives in the child, so its lines are checked there and a mismatch is reported by
        // throwing.
        const int code = dudovozi_test::runInChild([&] {
            CapturingLogger log;
            DataStore store(log.get(), path, kNoLimit);
            // The file was built at version 3, so keeping it would give {4}. Running all four
            // steps shows that the store started again from an empty file.
            if (ranMigrations(store) != std::set<uint32_t>{1, 2, 3, 4}) throw std::runtime_error("not migrated from 0");
            if (!log.has(c.logged)) throw std::runtime_error("missing log line in: " + log.text());
        });
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(fs::exists(path + "-journal"));
        expectSoundFinalDatabase(path);
        EXPECT_EQ(sqlite3Tool(path, "SELECT count(*) FROM tracks;"), "0");
    }
}

TEST(DataStore, ADatabaseLockedByAnotherProcessIsLeftIntact) {
    CapturingLogger log;
    const std::string path = databaseAtVersion(freshFolder("locked"), 1);
    // Taken before the lock, so the later comparison can show that no byte changed.
    const std::string before = dudovozi_test::readText(path);
    // A hold time of 0 keeps the lock until release() is called.
    LockHolder holder(path, 0);
    ASSERT_TRUE(holder.locked());
    {
        DataStore store(log.get(), path, kNoLimit);
        EXPECT_TRUE(ranMigrations(store).empty());
    }
    // The lock must go before the tool runs, because an exclusive lock would keep the tool from
    // reading as well.
    holder.release();
    EXPECT_TRUE(log.has("error: Failed to check if database is ok: database is locked")) << log.text();
    EXPECT_TRUE(log.has("info: Migrating database from schema -1 to 4."));
    EXPECT_EQ(dudovozi_test::readText(path), before);
    EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "1");
    EXPECT_EQ(sqlite3Tool(path, "SELECT id, name FROM tracks;"), "42|kept");
}

TEST(DataStore, WaitsForABriefLockInsteadOfFailing) {
    CapturingLogger log;
    const std::string path = databaseAtVersion(freshFolder("brief"), 1);
    LockHolder holder(path, 300);
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    {
        DataStore store(log.get(), path, kNoLimit);
        EXPECT_EQ(ranMigrations(store), (std::set<uint32_t>{2, 3, 4}));
    }
    // The hold began before start was taken, so slightly less than 300 ms may remain. The 50 ms
    // margin allows for that while still proving that the store waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(log.text().find("error:"), std::string::npos) << log.text();
    expectSoundFinalDatabase(path);
}

TEST(DataStore, TwoStoresOnOneFileWriteWithoutFailingEachOther) {
    CapturingLogger log;
    const std::string path = freshFolder("two") + "/sqlite3.db";
    DataStore first(log.get(), path, kNoLimit);
    DataStore second(log.get(), path, kNoLimit);
    EXPECT_TRUE(ranMigrations(second).empty());
    // BEGIN IMMEDIATE takes the write lock right away, and the open transaction keeps it until the
    // other thread commits.
    ASSERT_EQ(sqlite3_exec(first.connection(), "BEGIN IMMEDIATE; INSERT INTO track_cache VALUES (1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(first.connection(), "COMMIT", nullptr, nullptr, nullptr);
    });
    // Runs while the first store still holds the write lock, so it succeeds only if the second
    // connection waits the 200 ms or so. The result is kept in a variable so that the thread is
    // joined before anything is checked.
    const int written = sqlite3_exec(second.connection(), "INSERT INTO track_locker VALUES (2);", nullptr, nullptr,
                                     nullptr);
    committer.join();
    EXPECT_EQ(written, SQLITE_OK) << sqlite3_errmsg(second.connection());
    EXPECT_EQ(sqlite3Tool(path, "SELECT id FROM track_cache UNION ALL SELECT id FROM track_locker;"), "1\n2");
}

TEST(DataStore, AnOversizedFileIsPurgedAndCompactedButOneAtTheLimitIsNot) {
    CapturingLogger log;
    const std::string path = freshFolder("oversized") + "/sqlite3.db";
    { DataStore store(log.get(), path, kNoLimit); }
    // Each row carries 40,000 hex digits. Track 1 is in the cache, track 2 in the locker and track
    // 3 in neither, which makes 3 the only one the purge may remove.
    sqlite3Tool(path,
                "INSERT INTO tracks (id, json) VALUES (1, hex(randomblob(20000))), (2, hex(randomblob(20000))), "
                "(3, hex(randomblob(20000)));"
                "INSERT INTO track_cache VALUES (1); INSERT INTO track_locker VALUES (2);");
    const uint64_t size = fs::file_size(path);

    // Drops the lines of the first opening, so the search for "oversized" covers only the run at
    // the exact limit.
    log.clear();
    { DataStore store(log.get(), path, size); }
    EXPECT_EQ(log.text().find("oversized"), std::string::npos) << log.text();
    EXPECT_EQ(sqlite3Tool(path, "SELECT id FROM tracks ORDER BY id;"), "1\n2\n3");

    { DataStore store(log.get(), path, size - 1); }
    // The comparison is strict: a limit equal to the size passed above, and one byte less starts
    // the purge.
    EXPECT_TRUE(log.has(fmt::format("info: Database oversized ({} > {}). Cleaning.", size, size - 1))) << log.text();
    EXPECT_EQ(sqlite3Tool(path, "SELECT id FROM tracks ORDER BY id;"), "1\n2");
    // Deleted rows normally leave free pages inside an SQLite file, so a smaller file shows that
    // it was compacted too.
    EXPECT_LT(fs::file_size(path), size);
    EXPECT_EQ(sqlite3Tool(path, "PRAGMA integrity_check;"), "ok");
}

TEST(DataStore, AFailingSchemaStepThrowsRollsBackAndClosesTheFile) {
    CapturingLogger log;
    const std::string path = freshFolder("failing") + "/sqlite3.db";
    // The table exists but user_version is still 0, so the store takes the file for a new one and
    // fails on creating tracks.
    sqlite3Tool(path, "CREATE TABLE tracks (id);");
    try {
        DataStore store(log.get(), path, kNoLimit);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create table tracks: table tracks already exists");
    }
    // A constructor that throws gets no destructor call for its object, so the connection has to
    // be closed on the way out. An open descriptor here would mean that it leaked.
    EXPECT_EQ(openDescriptors(path), 0);
    // Only the table made by the tool is left, so nothing from the failed step was committed.
    EXPECT_EQ(sqlite3Tool(path, ".tables"), "tracks");
    EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "0");
}

TEST(DataStore, AFileThatCannotBeOpenedIsNeitherCreatedNorMigrated) {
    CapturingLogger log;
    // SQLite creates a missing file but not a missing folder, so this open has to fail.
    const std::string path = freshFolder("missing") + "/no-such-folder/sqlite3.db";
    {
        DataStore store(log.get(), path, kNoLimit);
        EXPECT_EQ(store.get_schema_version(), -1);
        EXPECT_TRUE(ranMigrations(store).empty());
        // A query on a store without a usable database answers false instead of throwing.
        EXPECT_FALSE(store.has_row("tracks", 1));
    }
    EXPECT_TRUE(log.has("info: Migrating database from schema -1 to 4.")) << log.text();
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST(DataStore, HasRowAnswersFalseOnEveryFailure) {
    CapturingLogger log;
    const std::string path = freshFolder("rows") + "/sqlite3.db";
    DataStore store(log.get(), path, kNoLimit);
    // 9000000000 doesn't fit in 32 bits, so an id cut down anywhere between the call and the query
    // would miss the row.
    ASSERT_EQ(sqlite3_exec(store.connection(), "INSERT INTO tracks (id) VALUES (9000000000)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(store.has_row("tracks", 9000000000LL));
    EXPECT_FALSE(store.has_row("tracks", 9000000001LL));
    log.clear();
    // The error for a missing table is caught and logged at debug level, so callers can't tell it
    // from an absent row by the result.
    EXPECT_FALSE(store.has_row("nope", 1));
    EXPECT_TRUE(log.has("debug: Exception occurred during DB row query: no such table: nope.")) << log.text();
}

TEST(DataStore, PrepareThrowsWithTheStatementAndStatementsOwnTheirHandles) {
    CapturingLogger log;
    DataStore store(log.get(), freshFolder("prepare") + "/sqlite3.db", kNoLimit);
    try {
        dudovozi::prepare(store, "SELEC id FROM tracks");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Only the start is compared, because the rest is SQLite's own wording.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to prepare SELEC id FROM tracks: ", 0), 0u) << e.what();
    }

    DbStatement first = dudovozi::prepare(store, "SELECT 1");
    sqlite3_stmt* handle = first.get();
    DbStatement second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), handle);
    DbStatement& alias = second;
    // The alias makes this a move onto itself, which must neither finalize the handle nor lose it.
    second = std::move(alias);
    EXPECT_EQ(second.get(), handle);
    second = dudovozi::prepare(store, "SELECT 2");
    EXPECT_NE(second.get(), nullptr);
    // The replaced statement is finalized: only the new one is left.
    EXPECT_EQ(sqlite3_next_stmt(store.connection(), nullptr), second.get());
    // The list ends after one statement, so neither the replaced handle nor one of the store's own
    // is still open on the connection.
    EXPECT_EQ(sqlite3_next_stmt(store.connection(), second.get()), nullptr);
}

}  // namespace
