// Removal of downloaded tracks and cached logins on folder trees made by the
// tests: what goes, what stays, the messages, and that links inside the tree
// never lead the removal to files elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/data_store.h"
#include "dudovozi/offline_storage.h"

namespace fs = std::filesystem;
using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// Creates the parent folders first, because an ofstream opens no file in a missing folder. The
// stream is a temporary, so the text is flushed and the file closed before the next statement
// runs.
void write(const fs::path& path, const std::string& text = "bytes") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A user folder with a database whose cache and locker both list the ids.
void makeUser(const fs::path& folder, const std::vector<int>& files, const std::vector<int>& rows) {
    // The tr folder is made even when no files are listed, so a test can start from a user with an
    // empty one and add its own names later.
    fs::create_directories(folder / "tr");
    for (const int id : files) write(folder / "tr" / (std::to_string(id) + ".trk"));
    // The store is opened and destroyed within its own braces: that leaves a database file with
    // the tables the inserts below need, and the store is gone before sqlite3Tool opens the same
    // file.
    CapturingLogger log;
    { DataStore store(log.get(), (folder / "sqlite3.db").string(), uint64_t(1) << 40); }
    std::string sql;
    for (const int id : rows)
        sql += "INSERT INTO track_cache(id) VALUES(" + std::to_string(id) + ");INSERT INTO track_locker(id) VALUES(" +
               std::to_string(id) + ");";
    sqlite3Tool((folder / "sqlite3.db").string(), sql);
}

// Joins the ids of both tables in order, so an id held by both shows twice: 2000 in the cache and
// in the locker gives "2000,2000". With no rows group_concat yields NULL, which the tests see as
// an empty string.
std::string rows(const fs::path& user) {
    return sqlite3Tool((user / "sqlite3.db").string(),
                       "SELECT group_concat(id) FROM (SELECT id FROM track_cache UNION ALL SELECT id FROM track_locker "
                       "ORDER BY id);");
}

class OfflineStorage : public ::testing::Test {
protected:
    // The folder is named after the running test, which keeps the trees of different tests apart.
    // "outside" is a sibling of "data", so it is reached from the removed tree only through a link
    // or by climbing up.
    void SetUp() override {
        root = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        data = root + "/data";
        outside = root + "/outside";
        fs::create_directories(data);
        fs::create_directories(outside);
    }
    std::string root, data, outside;
};

// User 123 has two files but three ids in its tables, so 2000 shows what happens to a row without
// a file. The other entries each miss one condition for removal.
TEST_F(OfflineStorage, EveryUsersTracksAndTheirRowsGoWhileLinksAndOtherEntriesStay) {
    makeUser(fs::path(data) / "123", {1001, 1002}, {1001, 1002, 2000});
    makeUser(fs::path(data) / "456", {1003}, {1003});
    // A folder inside tr stays although its name starts with a number, and so does everything
    // under "12a", whose name is not all digits.
    fs::create_directories(fs::path(data) / "456" / "tr" / "77.dir");
    write(fs::path(data) / "12a" / "tr" / "5.trk");
    // The name is all digits, but this is a plain file and not a user folder.
    write(fs::path(data) / "789");
    // Links inside the tree to files and folders elsewhere.
    write(fs::path(outside) / "tr" / "7.trk");
    write(fs::path(outside) / "3003.trk");
    // The link is named like a user and its target has a tr folder with 7.trk in it. Following it
    // would delete that file.
    fs::create_directory_symlink(outside, fs::path(data) / "999");
    // Two kinds of link inside tr: one to a folder, which stays, and one to a file, which is
    // itself deleted while its target 3003.trk is left alone.
    fs::create_directory_symlink(fs::path(outside) / "tr", fs::path(data) / "456" / "tr" / "88.trk");
    fs::create_symlink(fs::path(outside) / "3003.trk", fs::path(data) / "123" / "tr" / "3003.trk");

    std::string message;
    EXPECT_TRUE(removeOfflineStorageForAllUsers(data, message));
    EXPECT_EQ(message, "");
    // symlink_status looks at the entry itself. A plain exists() would answer for the target of a
    // link instead.
    for (const char* gone : {"123/tr/1001.trk", "123/tr/1002.trk", "456/tr/1003.trk", "123/tr/3003.trk"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(data) / gone))) << gone;
    // Rows of the deleted ids go, a row without a file stays.
    EXPECT_EQ(rows(fs::path(data) / "123"), "2000,2000");
    EXPECT_EQ(rows(fs::path(data) / "456"), "");
    for (const char* kept : {"12a/tr/5.trk", "789", "456/tr/77.dir", "456/tr/88.trk"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(data) / kept))) << kept;
    EXPECT_TRUE(fs::exists(fs::path(outside) / "tr" / "7.trk"));
    EXPECT_TRUE(fs::exists(fs::path(outside) / "3003.trk"));
}

// Three names lie in the tr folder of 123: 1001.trk goes, abc.trk and .trk yield no id, hence "2
// out of 3". User 456 has no failure and so adds no line to the message.
TEST_F(OfflineStorage, NamesThatAreNoTrackIdsCountAsFailuresAndStay) {
    makeUser(fs::path(data) / "123", {1001}, {1001});
    write(fs::path(data) / "123" / "tr" / "abc.trk");
    write(fs::path(data) / "123" / "tr" / ".trk");
    makeUser(fs::path(data) / "456", {}, {});
    write(fs::path(data) / "456" / "tr" / "12.5.trk");  // id 12
    write(fs::path(data) / "456" / "tr" / "99");        // no extension: taken whole
    std::string message;
    EXPECT_FALSE(removeOfflineStorageForAllUsers(data, message));
    EXPECT_EQ(message, "User ID: 123 Failed to delete 2 out of 3\n");
    EXPECT_TRUE(fs::exists(fs::path(data) / "123" / "tr" / "abc.trk"));
    EXPECT_FALSE(fs::exists(fs::path(data) / "123" / "tr" / "1001.trk"));
    EXPECT_TRUE(fs::is_empty(fs::path(data) / "456" / "tr"));

    // The call for one user takes the user folder itself and writes its line without the "User ID"
    // prefix. 1001.trk went in the first pass, so both remaining names fail: 2 out of 2.
    std::string one;
    EXPECT_FALSE(removeOfflineTracksForSelectedUser((fs::path(data) / "123").string(), one, nullptr, true));
    EXPECT_EQ(one, "Failed to delete 2 out of 2\n");
    // Only appended to: a caller's earlier text makes the result false.
    std::string earlier = "earlier\n";
    EXPECT_FALSE(removeOfflineStorageForAllUsers(root + "/missing", earlier));
    EXPECT_EQ(earlier, "earlier\n");
    // A missing data folder is no failure, so with an empty message the result is true.
    std::string none;
    EXPECT_TRUE(removeOfflineStorageForAllUsers(root + "/missing", none));
}

TEST_F(OfflineStorage, CachedLoginsGoFromTheTreeAndNothingOutsideIsReached) {
    write(fs::path(data) / "u.txt");
    write(fs::path(data) / "123" / "r.txt");
    write(fs::path(data) / "123" / "u.txt");
    write(fs::path(data) / "123" / "sqlite3.db");
    write(fs::path(data) / "456" / "u.txt");
    write(fs::path(data) / "d.txt");
    write(fs::path(outside) / "r.txt");
    write(fs::path(outside) / "u.txt");
    fs::create_directory_symlink(outside, fs::path(data) / "789");
    // "up" points to the parent of the data folder. A walk that followed it would reach "outside"
    // and then come back into "data" again.
    fs::create_directory_symlink(root, fs::path(data) / "up");

    // Unlike the track removal, this call replaces the caller's text, so the old words neither
    // remain nor spoil the result.
    std::string message = "old text";
    EXPECT_TRUE(removeCachedLoginFiles(data, message));
    EXPECT_EQ(message, "");
    for (const char* gone : {"u.txt", "123/r.txt", "123/u.txt", "456/u.txt"})
        EXPECT_FALSE(fs::exists(fs::path(data) / gone)) << gone;
    for (const char* kept : {"123/sqlite3.db", "d.txt"}) EXPECT_TRUE(fs::exists(fs::path(data) / kept)) << kept;
    EXPECT_TRUE(fs::exists(fs::path(outside) / "r.txt"));
    EXPECT_TRUE(fs::exists(fs::path(outside) / "u.txt"));

    // An empty folder and a missing one both count as success, since there is no login file to
    // fail on.
    const std::string empty = root + "/empty";
    fs::create_directories(empty);
    EXPECT_TRUE(removeCachedLoginFiles(empty, message));
    EXPECT_EQ(message, "");
    EXPECT_TRUE(removeCachedLoginFiles(root + "/missing", message));
}

TEST_F(OfflineStorage, ALoginFileThatCannotBeDeletedIsReportedWithTheDataFolder) {
    write(fs::path(data) / "123" / "r.txt");
    write(fs::path(data) / "123" / "u.txt");
    // Another user may look but not delete.
    for (const std::string& path : {workFolder(), root, data, data + "/123"}) chmod(path.c_str(), 0755);
    // A local copy lets the lambda capture the path by value, without the fixture.
    const std::string folder = data;
    const int code = runInChild([folder] {
        // The group is changed first, because after giving up the user id the process may no
        // longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) throw std::runtime_error("cannot drop privileges");
        std::string message;
        if (removeCachedLoginFiles(folder, message)) throw std::runtime_error("reported success");
        // The message names the data folder that was passed in, not the file that failed or its
        // user folder.
        if (message != "Failed to delete file: " + folder + "\n") throw std::runtime_error(message);
    });
    EXPECT_EQ(code, 0);
    // The failed r.txt stopped the folder: its u.txt was not tried.
    EXPECT_TRUE(fs::exists(fs::path(data) / "123" / "r.txt"));
    EXPECT_TRUE(fs::exists(fs::path(data) / "123" / "u.txt"));
    // Takes back the access that was opened to other users for the child.
    chmod(workFolder().c_str(), 0700);
}

class ClientStorage : public StandInTest {
protected:
    void SetUp() override {
        // The base fixture goes first; the test body then uses its service to build the client.
        StandInTest::SetUp();
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    std::string folder;
};

TEST_F(ClientStorage, TheLoadedUsersTracksGoOnlyOnceEveryReaderIsClosed) {
    TestClient c(service->api(), folder);
    c.get().login("test-code");
    // The outcome of the login arrives as an event, so the test waits for it before asking for
    // tracks.
    ASSERT_TRUE(c.events.waitFor(1));
    ASSERT_EQ(c.events.events()[0].event, LoginSuccess);
    client& sdk = c.get();
    LoadRecorder loads;
    // This reader stays open on purpose until the refused removal has been checked. Waiting for
    // the end of both loads makes sure that the files are complete on disk before anything is
    // removed.
    void* reader = sdk.getTrackReader(&LoadRecorder::callback, &loads, 1001);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(loads.waitForEnd(1001));
    ASSERT_TRUE(sdk.addOfflineFile(1003, &LoadRecorder::callback, &loads));
    ASSERT_TRUE(loads.waitForEnd(1003));
    const fs::path tracks = fs::path(folder) / "4711" / "tr";
    ASSERT_TRUE(fs::exists(tracks / "1001.trk"));

    // One open reader blocks the whole removal: 1003.trk stays as well, though the reader is for
    // 1001. The refusal is appended to the caller's text.
    std::string message = "kept\n";
    EXPECT_FALSE(sdk.removeOfflineStorage(message));
    EXPECT_EQ(message, "kept\nFailed to remove offline storage, all readers must be closed!\n");
    EXPECT_TRUE(fs::exists(tracks / "1001.trk"));
    EXPECT_TRUE(fs::exists(tracks / "1003.trk"));

    sdk.releaseTrackReader(reader);
    // A file the asset manager does not hold stays and counts.
    write(tracks / "5555.trk");
    // The call appends, so the text of the refusal has to be cleared. Of 1001, 1003 and 5555 only
    // the last fails, hence "1 out of 3".
    message.clear();
    EXPECT_FALSE(sdk.removeOfflineStorage(message));
    EXPECT_EQ(message, "Failed to delete 1 out of 3\n");
    EXPECT_FALSE(fs::exists(tracks / "1001.trk"));
    EXPECT_FALSE(fs::exists(tracks / "1003.trk"));
    EXPECT_TRUE(fs::exists(tracks / "5555.trk"));
    // Deleting the files must also clear what the database and the running client know of them, or
    // a later lookup would still find tracks that are gone.
    const std::string db = folder + "/4711/sqlite3.db";
    EXPECT_EQ(sqlite3Tool(db, "SELECT count(*) FROM tracks WHERE id IN (1001, 1003);"), "0");
    EXPECT_EQ(sqlite3Tool(db, "SELECT (SELECT count(*) FROM track_cache) + (SELECT count(*) FROM track_locker);"), "0");
    EXPECT_EQ(sdk.getEncodingForTrack(1001), 0);

    // With the stray file gone the folder holds no tracks, and removing nothing succeeds.
    fs::remove(tracks / "5555.trk");
    message.clear();
    EXPECT_TRUE(sdk.removeOfflineStorage(message));
    EXPECT_EQ(message, "");
}

}  // namespace
