/*
 * Runs the replacement on real files in temporary folders and checks content, mode and leftovers,
 * mostly through cat, stat and sha256sum rather than the code under test. Conditions that would
 * spoil the test process, such as dropped privileges or a file-size limit, are set up in child
 * processes. The callbacks run there return a text naming the problem, and the empty text means
 * success.
 */
#include "AtomicFileReplace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CommandOutput.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using mixloom::file::replaceFileAtomically;
using mixloom_test::runInChildProcess;
using mixloom_test::TempFolder;

namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The content as cat hands it back, so that the check does not go through
// the code under test.
std::string catOf(const std::string& path) {
  // A command that gives no output value yields a text no test expects, so the comparison fails
  // visibly.
  return mixloom_test::commandOutput("cat " + quoted(path), "cat").value_or("<unreadable>");
}

std::string modeOf(const std::string& path) {
  return mixloom_test::commandOutput("stat -c %a " + quoted(path), "stat").value_or("?");
}

// Hidden names are listed too, so a leftover temporary file would show up. Directory order is
// unspecified, hence the sort before comparing.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Permissions bind only an unprivileged user.
void dropRoot() {
  // The group goes first: once the user id is given up, the process may no longer change its
  // group. The change cannot be undone, so call this in a child process only.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) throw std::runtime_error("setuid");
}

TEST(AtomicFileReplace, WritesANewFileAndReplacesAnOldOneLeavingNothingBeside) {
  TempFolder folder("mixloom-file");
  const std::string target = folder.path("list.xml");
  ASSERT_TRUE(replaceFileAtomically(target, std::string("first\r\nversion")));
  EXPECT_EQ(catOf(target), "first\r\nversion");
  EXPECT_EQ(modeOf(target), "644\n");

  ::chmod(target.c_str(), 0640);
  // The explicit length keeps both zero bytes: 1 + 6 + 1 = 8. Without it the string would end at
  // the first zero byte and be empty.
  const std::string binary("\0second\0", 8);
  ASSERT_TRUE(replaceFileAtomically(target, binary));
  EXPECT_EQ(catOf(target), binary);
  EXPECT_EQ(modeOf(target), "640\n") << "an existing file keeps its own bits";

  // A pointer with a size of 0 picks the raw-bytes overload. Nothing is written, and the read-back
  // meets the end of the file at offset 0, which equals the size.
  ASSERT_TRUE(replaceFileAtomically(target, "", 0));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"list.xml"});
}

TEST(AtomicFileReplace, AModeThatIsNotKeptIsSetOnNewAndOldFiles) {
  TempFolder folder("mixloom-file");
  // 0600 for new files, and false so that an existing target gets 0600 as well; the second replace
  // below must undo the 0644 set in between.
  const mixloom::file::ReplaceMode privateMode{0600, false};
  const std::string target = folder.path("token");
  ASSERT_TRUE(replaceFileAtomically(target, std::string("a"), privateMode));
  EXPECT_EQ(modeOf(target), "600\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(replaceFileAtomically(target, std::string("b"), privateMode));
  EXPECT_EQ(modeOf(target), "600\n");
  EXPECT_EQ(catOf(target), "b");
}

TEST(AtomicFileReplace, AFolderThatCannotBeWrittenKeepsTheOldFile) {
  const std::string failure = runInChildProcess([] {
    // Comes before the folder is made, so that the unprivileged user owns it and may change its
    // mode. As root, the 0500 below would not stop the write.
    dropRoot();
    TempFolder folder("mixloom-file-locked");
    const std::string target = folder.path("settings");
    writeFile(target, "old");
    ::chmod(folder.path().c_str(), 0500);
    errno = 0;
    const bool replaced = replaceFileAtomically(target, std::string("new content"));
    // Taken before the chmod that follows, which could change errno. With no write permission on
    // the folder, creating the temporary file already fails, with EACCES.
    const int reason = errno;
    ::chmod(folder.path().c_str(), 0700);
    std::ostringstream problems;
    if (replaced) problems << "reported success; ";
    if (reason != EACCES) problems << "errno " << std::strerror(reason) << "; ";
    std::ifstream in(target, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (kept != "old") problems << "target now holds '" << kept << "'; ";
    if (namesIn(folder.path()) != std::vector<std::string>{"settings"}) problems << "something was left beside; ";
    return problems.str();
  });
  EXPECT_EQ(failure, "");
}

// Under a 1 KiB file-size limit the new content cannot be written whole;
// the old content, or the absence of a file, must survive.
TEST(AtomicFileReplace, AFileSizeLimitLeavesTheOldContent) {
  // The old size of 900 fits under the limit of 1024 bytes and each new size exceeds it, so a
  // failure can come only from the new content.
  struct Case {
    const char* name;
    size_t oldSize;  // 0: no file before
    size_t newSize;
  } cases[] = {
      {"a new file", 0, 3000},
      {"a file of 900 bytes", 900, 1500},
      {"a file of 900 bytes, far over", 900, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("mixloom-file-limit");
    const std::string target = folder.path("page");
    const std::string old(c.oldSize, 'o');
    if (c.oldSize > 0) writeFile(target, old);
    // The old file is written before this, and the limit is set in the child alone, so the
    // parent's own files stay unlimited.
    const std::string failure = runInChildProcess([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal ending
      // the process.
      const rlimit limit{1024, 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
      errno = 0;
      if (replaceFileAtomically(target, std::string(c.newSize, 'n'))) return std::string("reported success");
      if (errno != EFBIG) return std::string("errno ") + std::strerror(errno);
      return std::string();
    });
    EXPECT_EQ(failure, "");
    if (c.oldSize > 0) {
      EXPECT_EQ(catOf(target), old);
      EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"page"});
    } else {
      EXPECT_TRUE(namesIn(folder.path()).empty());
    }
  }
}

// Two processes replace one file over and over while sha256sum reads it:
// every read, and the file at the end, is one writer's whole content.
TEST(AtomicFileReplace, TwoProcessesReplacingOneFileLeaveOneWholeFile) {
  TempFolder folder("mixloom-file-race");
  // The reader's files live in a folder of their own, so the listing at the end can demand that
  // the target stands alone.
  TempFolder side("mixloom-file-race-reader");
  const std::string target = folder.path("library.json");
  // The two contents differ in length (204800 and 71683 bytes) and in their letters, so a
  // cut-short or mixed file matches neither hash.
  const std::string contents[2] = {std::string(200 * 1024, 'a'), std::string(70 * 1024, 'b') + "end"};
  std::set<std::string> wholeHashes;
  for (int i = 0; i < 2; ++i) {
    const std::string reference = side.path("reference" + std::to_string(i));
    writeFile(reference, contents[i]);
    // Reading from standard input keeps the file name out of sha256sum's output, so equal contents
    // give equal lines for reference and target.
    wholeHashes.insert(mixloom_test::commandOutput("sha256sum < " + quoted(reference), "sha256sum").value_or(""));
  }
  // The target must exist before the reader starts, or an early read would find no file.
  ASSERT_TRUE(replaceFileAtomically(target, contents[0]));

  const std::string stop = side.path("stop");
  const std::string readings = side.path("readings");
  // Forked before the waiting threads below are started; the child goes straight on to run the
  // shell.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The redirection encloses the whole loop, so the readings file collects one line per read
    // until the stop file appears.
    const std::string script = "while [ ! -e " + quoted(stop) + " ]; do sha256sum < " + quoted(target) +
                               "; done > " + quoted(readings);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Each thread fills only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::string writerFailures[2];
  std::vector<std::thread> waits;
  for (int w = 0; w < 2; ++w) {
    waits.emplace_back([&, w] {
      const std::string failure = runInChildProcess([&] {
        // Each writer does 150 rounds, 300 replacements in all, and stops at its first failure.
        for (int round = 0; round < 150; ++round)
          if (!replaceFileAtomically(target, contents[w])) return "round " + std::to_string(round) + " failed";
        return std::string();
      });
      writerFailures[w] = failure;
    });
  }
  for (auto& wait : waits) wait.join();
  // Created only after both writers are done, so the reader runs throughout the race. Waiting for
  // the reader then ensures that its readings are complete.
  writeFile(stop, "");
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(writerFailures[0], "");
  EXPECT_EQ(writerFailures[1], "");

  std::ifstream lines(readings);
  size_t reads = 0;
  // getline strips the line end, while the stored hashes still carry the one from the command's
  // output.
  for (std::string line; std::getline(lines, line); ++reads)
    EXPECT_TRUE(wholeHashes.count(line + "\n")) << "a reader saw a partial file: " << line;
  // Without a single reading the loop above would pass having checked nothing.
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(wholeHashes.count(mixloom_test::commandOutput("sha256sum < " + quoted(target), "sha256sum").value_or("")));
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"library.json"});
}

TEST(AtomicFileReplace, RenameOverAndFolderOf) {
  TempFolder folder("mixloom-file");
  const std::string target = folder.path("tagged.flac");
  const std::string beside = folder.path(".copy");
  writeFile(target, "original");
  writeFile(beside, "checked copy");
  ASSERT_TRUE(mixloom::file::renameOver(beside, target));
  EXPECT_EQ(catOf(target), "checked copy");
  EXPECT_FALSE(fs::exists(beside));
  errno = 0;
  // The first rename used up the source, so the same call now fails with ENOENT.
  EXPECT_FALSE(mixloom::file::renameOver(beside, target));
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(mixloom::file::folderOf("a/b/c"), "a/b");
  EXPECT_EQ(mixloom::file::folderOf("/c"), "/");
  EXPECT_EQ(mixloom::file::folderOf("c"), ".");
}

}  // namespace
