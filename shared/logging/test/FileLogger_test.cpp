/*
 * Tests a Logger by what it leaves in its file and in the text from getLastLogLines. Tests that
 * read the file do so right after Log returns, without waiting, so a line must have reached the
 * file by then. Fixture tests get their own folder and build their own Logger. The last test moves
 * the work to a small thread in a child process.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "AddonFileLogger.h"
#include "TempFolder.h"

namespace {

// A file that cannot be opened gives an empty list, so a missing file shows up as a wrong line
// count.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Searches from the end, so the message itself must not contain "] ".
std::string messageOf(const std::string& line) { return line.substr(line.rfind("] ") + 2); }

class FileLogger : public ::testing::Test {
 protected:
  // Declared before path, whose initialiser uses it; members are built in this order.
  mixloom_test::TempFolder folder{"mixloom-file-log"};
  std::string path = folder.path("addon.log");
};

TEST_F(FileLogger, NothingIsWrittenBeforeInitialize) {
  Logger logger;
  logger.Log(FATAL, "caller", "message");
  EXPECT_EQ(logger.getLastLogLines(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileLogger, FileIsAWindowOnTheNewestLines) {
  Logger logger;
  logger.Initialize(path, INFO, 3, false, true);
  for (int i = 1; i <= 5; ++i) logger.Log(INFO, "caller", "line " + std::to_string(i));
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(messageOf(lines[0]), "line 3");
  EXPECT_EQ(messageOf(lines[2]), "line 5");
  // "[YYYY-MM-DD HH:MM:SS] [main] [caller] line 3"
  EXPECT_EQ(lines[0].substr(21), " [main] [caller] line 3");
  // The timestamp's 19 characters fill positions 1 to 19, so the closing bracket is at 20 and the
  // rest of the line starts at 21.
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0][20], ']');
}

TEST_F(FileLogger, ReinitialisingWithFewerLinesDropsOneOldLinePerNewLine) {
  Logger logger;
  logger.Initialize(path, INFO, 250, false, true);
  for (int i = 1; i <= 10; ++i) logger.Log(INFO, "c", std::to_string(i));
  // The second call must keep the ten lines already there. The new line then pushes out just the
  // oldest, which leaves 2 to 11: still ten lines, not the three now asked for.
  logger.Initialize(path, INFO, 3, false, true);
  logger.Log(INFO, "c", "11");
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(messageOf(lines.front()), "2");
  EXPECT_EQ(messageOf(lines.back()), "11");
}

TEST_F(FileLogger, LevelFiltersAndFileSwitch) {
  Logger logger;
  logger.Initialize(path, WARNING, 10, false, false);
  logger.Log(INFO, "c", "dropped");
  logger.Log(FATAL, "c", "kept");
  EXPECT_FALSE(std::filesystem::exists(path)) << "with the file off the file is never touched";
  // The window is kept even with the file off, and the level filter applies to it as well.
  const std::string window = logger.getLastLogLines();
  EXPECT_EQ(window.find("dropped"), std::string::npos);
  EXPECT_NE(window.find("] [main] [c] kept\n"), std::string::npos);
}

TEST_F(FileLogger, OtherThreadsCarryTheirOwnNumber) {
  Logger logger;
  logger.Initialize(path, VERBOSE, 10, false, true);
  std::thread([&] {
    logger.Log(INFO, "c", "a");
    logger.Log(INFO, "c", "b");
  }).join();
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The label starts at 23, after the 21 characters of the bracketed time and the " [" that
  // follows, and ends at the next closing bracket.
  const std::string label = lines[0].substr(23, lines[0].find(']', 23) - 23);
  EXPECT_NE(label, "main");
  // Needed beside the digit check below, which an empty label would pass.
  EXPECT_FALSE(label.empty());
  EXPECT_EQ(label.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(lines[1].substr(23, label.size()), label);
}

TEST_F(FileLogger, WindowHoldsAtMostFiftyLines) {
  Logger logger;
  // The file limit of 100 is above the 60 lines logged, so the cut to 50 comes from the window
  // alone; it drops 0 to 9.
  logger.Initialize(path, INFO, 100, false, false);
  for (int i = 0; i < 60; ++i) logger.Log(INFO, "c", std::to_string(i));
  std::istringstream window(logger.getLastLogLines());
  std::vector<std::string> lines;
  for (std::string line; std::getline(window, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(messageOf(lines.front()), "10");
  EXPECT_EQ(messageOf(lines.back()), "59");
}

TEST_F(FileLogger, UnopenableFileIsReportedOnStandardError) {
  Logger logger;
  logger.Initialize("/nonexistent-folder/quillon.log", INFO, 10, false, true);
  ::testing::internal::CaptureStderr();
  // Capturing starts after Initialize, so the exact comparison below covers this one call and
  // expects a single report.
  logger.Log(INFO, "c", "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening log file.\n");
  EXPECT_NE(logger.getLastLogLines().find("m"), std::string::npos);
}

// A text without "::" before its bracket, such as "addTrack(42)", comes back whole, which lets
// callers pass a plain name.
TEST(FileLogCaller, KeepsPlainNamesAndCutsSignatures) {
  EXPECT_EQ(ExtractClassNameAndMethodName("release"), "release");
  EXPECT_EQ(ExtractClassNameAndMethodName("void A::B::run(int, char)"), "A::B::run");
  EXPECT_EQ(ExtractClassNameAndMethodName("addTrack(42)"), "addTrack(42)");
}

// A worker thread with a small stack logs under a signature of some tens of
// thousands of characters (deeply nested template arguments): the caller is
// still cut out, and the thread survives. Run in a child, so that a stack
// overflow shows as a failure instead of ending the test run.
TEST(FileLogCaller, ALongSignatureOnASmallStackIsCut) {
  // Grows to 42892 characters: 2 for "ns", 28000 for the repeated "::Level" and 14890 digits.
  std::string qualifier = "ns";
  for (int i = 0; i < 4000; ++i) qualifier += "::Level" + std::to_string(i);
  const std::string signature = "void " + qualifier + "::run(std::vector<int, std::allocator<int> >&)";
  mixloom_test::TempFolder folder("mixloom-file-log");
  const std::string path = folder.path("addon.log");
  const std::string failure = mixloom_test::runInChildProcess([&] {
    // Carries input and results through the single pointer a thread function receives. It lives in
    // the creating function, so it remains valid until the join.
    struct Work {
      const std::string* signature;
      const std::string* path;
      std::string caller;
      std::string line;
    } work{&signature, &path, {}, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The stack has 65536 bytes, about one and a half per character of the signature, far too
    // little for a call level per character.
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          auto& w = *static_cast<Work*>(argument);
          w.caller = ExtractClassNameAndMethodName(*w.signature);
          Logger logger;
          logger.Initialize(*w.path, INFO, 10, false, true);
          logger.Log(INFO, w.caller, "deep");
          w.line = logger.getLastLogLines();
          return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    // Returns before the join, because the handle is not valid when no thread was created.
    if (started != 0) return std::string("no thread");
    pthread_join(thread, nullptr);
    // Read after the join, when the thread can no longer write to work. The text is cut to 80
    // characters to keep a failure message readable.
    if (work.caller != qualifier + "::run") return "caller cut to " + work.caller.substr(0, 80);
    if (work.line.find("] [" + qualifier + "::run] deep\n") == std::string::npos) return std::string("no line kept");
    return std::string();
  });
  EXPECT_EQ(failure, "");
  // Read in the parent from the file the child wrote, which is why the folder is created outside
  // the child. One line also means that Initialize added none of its own.
  EXPECT_EQ(fileLines(path).size(), 1u);
}

}  // namespace
