/*
 * Runs the path, file and folder functions of os::file on real files and compares the results with
 * what the standard library and stat report. Test data is mostly written through a plain ofstream,
 * so a fault in dump does not hide in the set-up of the other tests. Tests that touch the disk
 * work in folders made for them. Where a test has to lower a process limit or give up root, it
 * does so in a child, whose checks throw because the parent looks only at the exit code.
 */
#include "dudovozi/os_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TempFolder.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
namespace file = dudovozi::os::file;
using dudovozi_test::freshFolder;
using dudovozi_test::readText;

namespace {

// Binary mode keeps the byte count equal to the text's length. An existing file is cut to nothing
// first, and the temporary stream is closed at the end of the statement, so sizes can be checked
// right after.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Masks off the file type bits, leaving the nine permission bits to compare with values such as
// 0600.
mode_t permissions(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// join does not tidy its input: a slash already there is doubled, and an empty first part gives a
// path from the root.
TEST(OsFile, JoinAlwaysInsertsOneSlash) {
    EXPECT_EQ(file::join("a/", "b"), "a//b");
    EXPECT_EQ(file::join("", "b"), "/b");
    EXPECT_EQ(file::join("a", "b"), "a/b");
}

TEST(OsFile, PathComponentsTable) {
    // The rows pin down two rules. Both slash and backslash separate folders, and the stem ends at
    // the last dot of the filename alone: "x.y/name" keeps "name", while ".hidden" has its last
    // dot at the start and so an empty stem.
    struct Case {
        const char* path;
        const char* filename;
        const char* stem;
    } cases[] = {
        {"a/b.c.d", "b.c.d", "b.c"},
        {"x.y/name", "name", "name"},
        {"name", "name", "name"},
        {".hidden", ".hidden", ""},
        {"", "", ""},
        {"dir/", "", ""},
        {"dir/archive.tar.gz", "archive.tar.gz", "archive.tar"},
        {"dir.d/file", "file", "file"},
        {"c:\\music\\track.mp3", "track.mp3", "track"},
        {"a\\b/c.e", "c.e", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file::get_filename(c.path), c.filename);
        EXPECT_EQ(file::get_stem(c.path), c.stem);
    }
}

TEST(OsFile, TouchSizeReadAndDump) {
    const std::string dir = freshFolder("files");
    const std::string path = file::join(dir, "f.txt");
    write(path, "content");
    EXPECT_EQ(file::size(path), 7u);
    // touch empties a file that exists: the size falls from 7 to 0.
    EXPECT_TRUE(file::touch(path));
    EXPECT_EQ(file::size(path), 0u);
    // An empty file and a missing one both have a count of 0. The buffer tells them apart: one
    // terminating zero byte for the empty file, null for the missing one.
    auto empty = file::read(path);
    EXPECT_EQ(empty.count, 0u);
    ASSERT_NE(empty.buffer, nullptr);
    EXPECT_EQ(empty.buffer[0], '\0');

    auto missing = file::read(file::join(dir, "missing"));
    EXPECT_EQ(missing.count, 0u);
    EXPECT_EQ(missing.buffer, nullptr);
    EXPECT_EQ(file::size(file::join(dir, "missing")), 0u);
    // The parent folders are not created, so the call fails.
    EXPECT_FALSE(file::touch(file::join(dir, "no/such/folder")));

    // The length is given because a string built from the literal alone would end at the zero
    // byte. All 3 bytes must survive the way to disk and back.
    const std::string bytes("a\0b", 3);
    EXPECT_EQ(file::dump(path, bytes, "wb"), 3u);
    auto back = file::read(path);
    EXPECT_EQ(back.count, 3u);
    EXPECT_EQ(std::string(back.buffer.get(), 3), bytes);
    // One zero byte follows the content and is not part of the count.
    EXPECT_EQ(back.buffer[3], '\0');
    EXPECT_EQ(file::dump(file::join(dir, "no/such"), bytes, "wb"), 0u);
    EXPECT_TRUE(file::delete_file(path));
    // The file is already gone, and deleting a missing file is reported as a failure.
    EXPECT_FALSE(file::delete_file(path));
}

// A dump over an existing file swaps in a new one: a reader that opened the
// old file keeps reading the old bytes, and nothing is left beside it.
TEST(OsFile, DumpReplacesTheFileWhole) {
    const std::string dir = freshFolder("replace");
    const std::string path = file::join(dir, "u.txt");
    write(path, std::string(900, 'o'));
    // Opened before the dump, this stream holds on to the old file. Had dump written in place, it
    // would read the new bytes.
    std::ifstream earlier(path, std::ios::binary);
    EXPECT_EQ(file::dump(path, std::string(1500, 'n'), "wb"), 1500u);
    const std::string seenEarlier((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seenEarlier, std::string(900, 'o'));
    EXPECT_EQ(readText(path), std::string(1500, 'n'));
    // Lists folders too, so a leftover of any kind beside u.txt would show.
    EXPECT_EQ(file::list_dir(dir, true), std::vector<std::string>{"u.txt"});
}

// Under a 1 KiB file-size limit a dump that cannot be written whole reports
// 0, and the file keeps what it held (or stays absent).
TEST(OsFile, DumpUnderAFileSizeLimitReportsFailureAndKeepsTheOldFile) {
    const std::string dir = freshFolder("limit");
    const std::string fresh = file::join(dir, "d.txt");
    const std::string old = file::join(dir, "u.txt");
    const std::string small = file::join(dir, "s.txt");
    write(old, std::string(900, 'o'));
    const int code = dudovozi_test::runInChild([&] {
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with an error that dump can report.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 1024 bytes. An unprivileged process cannot raise the hard
        // one again, so this is done in a child and the parent can go on writing larger files.
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
        // 3000 and 1500 bytes pass the limit of 1024, once for a new file and once for an existing
        // one. The 1000 bytes fit, which shows that dump still works under the limit.
        if (file::dump(fresh, std::string(3000, 'n'), "wb") != 0) throw std::runtime_error("3000 bytes reported");
        if (file::dump(old, std::string(1500, 'n'), "wb") != 0) throw std::runtime_error("1500 bytes reported");
        if (file::dump(small, std::string(1000, 's'), "wb") != 1000) throw std::runtime_error("1000 bytes failed");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readText(old), std::string(900, 'o'));
    EXPECT_EQ(readText(small), std::string(1000, 's'));
    // d.txt must be absent and no partial file may remain. The names are sorted because folder
    // order is not fixed.
    auto names = file::list_dir(dir, true);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s.txt", "u.txt"}));
}

TEST(OsFile, WrittenFilesAndCreatedFoldersArePrivate) {
    const std::string dir = freshFolder("private");
    const std::string token = file::join(dir, "r.txt");
    EXPECT_EQ(file::dump(token, "secret", "wb"), 6u);
    EXPECT_EQ(permissions(token), 0600u);
    // Opens the file to others, to show that the next dump does not carry over the mode of the
    // file it replaces.
    chmod(token.c_str(), 0644);
    EXPECT_EQ(file::dump(token, "again", "wb"), 5u);
    EXPECT_EQ(permissions(token), 0600u);
    EXPECT_EQ(readText(token), "again");

    const std::string sub = file::join(dir, "user");
    // The folder comes out as 0700 although 0777 is asked for. Making it a second time also
    // succeeds.
    EXPECT_TRUE(file::create_dir(sub, 0777));
    EXPECT_EQ(permissions(sub), 0700u);
    EXPECT_TRUE(file::create_dir(sub, 0777));
    // Only the last level is created: "a" does not exist, so "a/b" fails.
    EXPECT_FALSE(file::create_dir(file::join(dir, "a/b"), 0700));
    // Something else of that name counts as made, and stays as it was.
    EXPECT_TRUE(file::create_dir(token, 0700));
    EXPECT_TRUE(file::is_reg_file(token));
}

TEST(OsFile, ExistenceTests) {
    const std::string dir = freshFolder("exists");
    const std::string regular = file::join(dir, "f");
    write(regular, "x");
    const std::string sub = file::join(dir, "d");
    fs::create_directory(sub);
    const std::string linkToDir = file::join(dir, "ld");
    ASSERT_EQ(symlink(sub.c_str(), linkToDir.c_str()), 0);
    // Links are followed, so a link to a folder counts as a folder. The last row has a name of
    // 1100 characters, longer than common file systems allow, and must give a plain false for both
    // questions.
    struct Case {
        std::string path;
        bool isFile;
        bool isDir;
    } cases[] = {
        {regular, true, false},
        {sub, false, true},
        {sub + "/", false, true},
        {linkToDir, false, true},
        {file::join(dir, "missing"), false, false},
        {"", false, false},
        {dir + "/" + std::string(1100, 'a'), false, false},
    };
    for (const auto& c : cases) {
        // Cuts the path so that the long name does not flood a failure report.
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(file::is_reg_file(c.path), c.isFile);
        EXPECT_EQ(file::is_dir(c.path), c.isDir);
    }
}

TEST(OsFile, ListDir) {
    const std::string dir = freshFolder("list");
    write(file::join(dir, "a.txt"), "a");
    write(file::join(dir, "b.txt"), "b");
    fs::create_directory(file::join(dir, "sub"));
    // With false, folders are left out. With true "sub" appears as well, but "." and ".." do not.
    auto files = file::list_dir(dir, false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
    auto all = file::list_dir(dir, true);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
    // A missing folder gives the same empty list as an empty one, so the result does not tell the
    // two apart.
    EXPECT_TRUE(file::list_dir(file::join(dir, "missing"), true).empty());
}

TEST(OsFile, DeleteDirRemovesLinksWithoutFollowingThem) {
    const std::string outside = freshFolder("outside");
    write(file::join(outside, "keep.txt"), "keep");
    const std::string dir = freshFolder("doomed");
    fs::create_directories(file::join(dir, "x/y"));
    write(file::join(dir, "x/y/f"), "f");
    write(file::join(dir, "top"), "t");
    // The link sits inside the doomed folder and leads to another one. Only the link may go;
    // keep.txt behind it must survive.
    ASSERT_EQ(symlink(outside.c_str(), file::join(dir, "link").c_str()), 0);
    EXPECT_TRUE(file::delete_dir(dir));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(readText(file::join(outside, "keep.txt")), "keep");

    // True does not mean that something was deleted: a regular file is left in place and still
    // gives true, and so does a missing path.
    const std::string regular = file::join(outside, "keep.txt");
    EXPECT_TRUE(file::delete_dir(regular));
    EXPECT_TRUE(fs::exists(regular));
    EXPECT_TRUE(file::delete_dir(file::join(outside, "missing")));
}

TEST(OsFile, DeleteDirStopsAtAFailure) {
    // Permissions only bind an unprivileged user, so the child gives up root
    // first and works in a folder of its own under /tmp.
    const int code = dudovozi_test::runInChild([] {
        // The group has to go before the user id, which carries the right to change it. Without
        // root there is nothing to give up.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) throw std::runtime_error("setuid");
        // Made after the switch, so the child owns the folder and may change modes inside it.
        mixloom_test::TempFolder locked("dudovozi-locked");
        const std::string& dir = locked.path();
        const std::string ro = file::join(dir, "ro");
        fs::create_directory(ro);
        write(file::join(ro, "f"), "f");
        // 0500 still lets the folder be listed and entered, but no entry in it can be removed.
        chmod(ro.c_str(), 0500);
        const bool deleted = file::delete_dir(dir);
        const bool kept = fs::exists(file::join(ro, "f"));
        // Both results are taken before this line and checked after it. Write access has to be
        // back before a throw unwinds to the clean-up of the temporary folder.
        chmod(ro.c_str(), 0700);
        if (deleted) throw std::runtime_error("delete_dir reported success");
        if (!kept) throw std::runtime_error("the locked file went");
    });
    EXPECT_EQ(code, 0);
}

TEST(OsFile, CopyFileAndFileReader) {
    const std::string dir = freshFolder("copy");
    const std::string source = file::join(dir, "s");
    write(source, "0123456789");
    EXPECT_TRUE(file::copy_file(source, file::join(dir, "d")));
    EXPECT_EQ(readText(file::join(dir, "d")), "0123456789");
    // A missing source still gives true, and no target is created. Callers cannot learn from the
    // result that there was nothing to copy.
    EXPECT_TRUE(file::copy_file(file::join(dir, "missing"), file::join(dir, "e")));
    EXPECT_FALSE(fs::exists(file::join(dir, "e")));

    file::FileReader reader(source, "rb");
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.size(), 10u);
    auto all = reader.getContents();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(all.get(), 10), "0123456789");
    // The whole content has been read already, yet this read begins at the start again and gives
    // "0123".
    char part[4];
    EXPECT_TRUE(reader.getContents(part, 4));
    EXPECT_EQ(std::string(part, 4), "0123");
    // Asking for 11 bytes of a file that holds 10 fails.
    char big[11];
    EXPECT_FALSE(reader.getContents(big, 11));

    file::FileReader missing(file::join(dir, "missing"), "rb");
    EXPECT_FALSE(missing.opened());
    EXPECT_EQ(missing.getContents(), nullptr);
    // An empty file opens but has null contents, just like a file that did not open, so opened()
    // is what separates them. file::read differs here and gives a buffer for an empty file.
    write(file::join(dir, "empty"), "");
    file::FileReader empty(file::join(dir, "empty"), "rb");
    EXPECT_TRUE(empty.opened());
    EXPECT_EQ(empty.getContents(), nullptr);
}

}  // namespace
