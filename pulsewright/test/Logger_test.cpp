/*
 * Pins the logger's exact console and file text, its trimming of long files, and its behaviour
 * under threads, bursts and process exit. The fixture points the logger's static path into a
 * temporary folder; a test then sets the switches, logs, and reads the file back through a helper
 * that flushes first. Helper types check which text form the logger picks for a value. Since path,
 * switches, counter and stream are static, the order of calls within a test matters: the path is
 * set before file logging goes on, and each output capture is ended before its text is compared.
 */
#include "Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "TempFolder.h"

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// Stands in for the tensor library's list of sizes: a range of int64_t with
// data() and size(), streamable in a form of its own.
struct SizesLike {
  std::vector<int64_t> values;
  const int64_t* begin() const { return values.data(); }
  const int64_t* end() const { return values.data() + values.size(); }
};
// The real list type can be streamed too; the list form must still win.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const SizesLike&) { return out << "not the list form"; }

struct Streamable {
  int id;
};
std::ostream& operator<<(std::ostream& out, const Streamable& s) { return out << "Streamable#" << s.id; }

// A type of another library whose log forms come from a specialisation, as
// tensors and float vectors will.
struct Opaque {
  int size;
};

}  // namespace

// A specialisation has to stand in the namespace of its primary template, so the unnamed namespace
// is closed before it and opened again after it. It must also come before the first use with
// Opaque. The two forms differ on purpose: the console shows the size and a colour, the file a
// fixed text, so a test can tell which one was taken.
template <>
struct LogValueFormat<Opaque> {
  static void console(std::ostream& out, const Opaque& value, bool) {
    out << Colors::BLUE << "opaque" << value.size << Colors::RESET;
  }
  static void file(std::ostream& out, const Opaque&) { out << "opaque(...)"; }
};

namespace {

// The file as a reader finds it once the writer thread has caught up.
std::vector<std::string> read_lines(const fs::path& path) {
  // Lines pass through a queue to the writer thread, so without this flush the file could be read
  // before the last ones arrive.
  Logger::flush();
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A file that cannot be opened yields an empty list, not an error, so callers check the size
  // before they index.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces any file at the path with lines numbered from 0; the stem brings its own blank, so "old
// " gives "old 0". The stream closes on return, which puts the text in the file before the logger
// opens it to append.
void write_lines(const fs::path& path, int count, const std::string& stem) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) out << stem << i << '\n';
}

// Used with regex_match, which must cover the whole line, so group 1 holds everything after the
// prefix, the closing blank included.
const std::regex kInfoLine(R"(\[INFO \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");

// Each test runs in a process of its own (ctest runs them one by one), so the
// static state starts fresh; the folder keeps parallel tests apart.
class LoggerTest : public ::testing::Test {
 protected:
  // Sets the path only. No file appears until a test switches file logging on, so a test can still
  // choose another path first.
  void SetUp() override { Logger::logFilePath = log.string(); }
  // Runs before the fixture's members are destroyed, so the log file is closed while its folder
  // object still exists.
  void TearDown() override {
    Logger::setFileLogging(false);
    Logger::enableConsoleLogging = false;
  }
  // Must stay the first member: dir and log are initialised from it in order of declaration.
  mixloom_test::TempFolder folder{"pulsewright-logger"};
  fs::path dir = folder.path();
  fs::path log = dir / "log.txt";
};

}  // namespace

TEST(LoggerPieces, FileFormsAreDefaultStreamText) {
  const char* pointer = "pointer text";
  const char* null_pointer = nullptr;
  EXPECT_EQ(Logger::getValueAsString("literal", false), "literal");
  EXPECT_EQ(Logger::getValueAsString(std::string("owned"), true), "owned");
  EXPECT_EQ(Logger::getValueAsString(pointer, false), "pointer text");
  // A null pointer has to be caught before streaming, because a null const char* must not be
  // passed to operator<<.
  EXPECT_EQ(Logger::getValueAsString(null_pointer, false), "");
  EXPECT_EQ(Logger::getValueAsString(1234567.0, false), "1.23457e+06");
  EXPECT_EQ(Logger::getValueAsString(0.05, false), "0.05");
  EXPECT_EQ(Logger::getValueAsString(100.0, false), "100");
  EXPECT_EQ(Logger::getValueAsString(1e6f, false), "1e+06");
  EXPECT_EQ(Logger::getValueAsString(-42, false), "-42");
  // The largest 64-bit unsigned value; a detour through a signed type would print -1.
  EXPECT_EQ(Logger::getValueAsString(18446744073709551615ull, false), "18446744073709551615");
  EXPECT_EQ(Logger::getValueAsString(std::vector<long>{1, 600, 3}, false), "[1, 600, 3]");
  EXPECT_EQ(Logger::getValueAsString(std::vector<long long>{}, false), "[]");
  // The type's own operator<< would give "not the list form", so this fails if the logger prefers
  // streaming to the list form.
  EXPECT_EQ(Logger::getValueAsString(SizesLike{{2, 3}}, false), "[2, 3]");
  EXPECT_EQ(Logger::getValueAsString(Streamable{7}, false), "Streamable#7");
  EXPECT_EQ(Logger::getValueAsString(Opaque{3}, false), "opaque(...)");
}

TEST(LoggerPieces, ConsoleFormsCarryTheirColours) {
  const std::string esc = "\x1b";
  struct Case {
    std::function<void()> print;
    // Matches the second argument given to printValue: true sends the text to standard error.
    bool on_stderr;
    std::string expected;
  };
  // A variable of pointer type takes another path than a literal: its case expects the bare text,
  // without colour codes.
  const char* pointer = "plain";
  const std::vector<Case> cases = {
      {[] { Logger::printValue("lit", false); }, false, esc + "[37mlit" + esc + "[0m "},
      {[] { Logger::printValue("lit", true); }, true, esc + "[31mlit" + esc + "[0m "},
      {[] { Logger::printValue(std::string("s"), false); }, false, esc + "[32ms" + esc + "[0m "},
      {[] { Logger::printValue(2.5, false); }, false, esc + "[33m2.5" + esc + "[0m "},
      {[] { Logger::printValue(1234567.0, false); }, false, esc + "[33m1.23457e+06" + esc + "[0m "},
      {[=] { Logger::printValue(pointer, false); }, false, "plain "},
      {[] {
         Logger::printValue(std::vector<long>{4, 5}, false);
       },
       false, "[4, 5] "},
      {[] { Logger::printValue(Streamable{3}, true); }, true, "Streamable#3 "},
      {[] { Logger::printValue(Opaque{3}, false); }, false, esc + "[34mopaque3" + esc + "[0m "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Both streams are captured in each case, so text that lands on the wrong one, or on both,
    // fails as well.
    CaptureStdout();
    CaptureStderr();
    cases[i].print();
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(cases[i].on_stderr ? err : out, cases[i].expected) << "case " << i;
    EXPECT_EQ(cases[i].on_stderr ? out : err, "") << "case " << i;
  }
}

TEST_F(LoggerTest, BothSwitchesOffWritesOnlyErrorsToStandardError) {
  CaptureStdout();
  CaptureStderr();
  Logger::info("Viterbi decoding with", 1234, "observations");
  // The cast turns the literal into a plain pointer, so the expected text has "beat.pt " without
  // colour codes, while the first argument stays a literal and is red.
  Logger::error("Model file missing:", static_cast<const char*>("beat.pt"));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "\x1b[31m[ERROR] \x1b[0m\x1b[31mModel file missing:\x1b[0m beat.pt \n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(LoggerTest, ConsoleLineHasNoPrefixAndNoFileIsWritten) {
  Logger::enableConsoleLogging = true;
  CaptureStdout();
  Logger::info("Viterbi decoding with", 1234, "observations");
  // A blank follows each value, the last one too, which is why the line ends in a blank before the
  // newline.
  EXPECT_EQ(GetCapturedStdout(),
            "\x1b[37mViterbi decoding with\x1b[0m \x1b[33m1234\x1b[0m \x1b[37mobservations\x1b[0m \n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(LoggerTest, FileLinesAreTimeStampedAndEndInABlank) {
  Logger::setFileLogging(true);
  CaptureStdout();
  CaptureStderr();
  Logger::info("Viterbi decoding with", 1234, "observations");
  Logger::error("Failed:", static_cast<const char*>("why"));
  EXPECT_EQ(GetCapturedStdout(), "");
  // Called to end the capture; the text that error sent to standard error is not compared here.
  GetCapturedStderr();
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  // The match refers into lines[0] rather than copying it, so lines must outlive m.
  ASSERT_TRUE(std::regex_match(lines[0], m, kInfoLine)) << lines[0];
  EXPECT_EQ(m[1], "Viterbi decoding with 1234 observations ");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[ERROR \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Failed: why )")))
      << lines[1];
}

TEST_F(LoggerTest, DefaultPathIsCreatedInTheWorkingDirectoryAndAppendedTo) {
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion
  // that can leave the test early, and only after file logging is off, so the relative path is not
  // used from another folder.
  fs::current_path(dir);
  Logger::logFilePath = "log.txt";
  write_lines("log.txt", 2, "earlier ");
  Logger::setFileLogging(true);
  Logger::info("now");
  Logger::setFileLogging(false);
  fs::current_path(previous);
  const auto lines = read_lines(dir / "log.txt");
  // The two lines written beforehand plus the new one: opening the log must append, not truncate.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier 0");
  EXPECT_EQ(lines[1], "earlier 1");
  EXPECT_TRUE(std::regex_match(lines[2], kInfoLine));
}

TEST_F(LoggerTest, SwitchingOnTwiceKeepsTheCounterAndOffOnResetsIt) {
  Logger::setFileLogging(true);
  for (int i = 0; i < 5; ++i) Logger::info("line", i);
  Logger::setFileLogging(true);
  // Read without a flush, so all five lines must be counted by the time the second switch-on
  // returns. That call finds the file open and must leave the count alone.
  EXPECT_EQ(Logger::lineCounter.load(), 5u);
  Logger::setFileLogging(false);
  EXPECT_FALSE(Logger::logFile.is_open());
  Logger::info("dropped while off");
  Logger::setFileLogging(true);
  EXPECT_EQ(Logger::lineCounter.load(), 0u);
  Logger::info("after");
  // Five lines from before, plus "after"; the line logged while off is missing.
  EXPECT_EQ(read_lines(log).size(), 6u);
}

TEST_F(LoggerTest, MissingFolderReportsOnceDropsLinesAndRetriesLater) {
  const fs::path inside = dir / "missing" / "log.txt";
  Logger::logFilePath = inside.string();
  CaptureStderr();
  Logger::setFileLogging(true);
  Logger::info("dropped");
  // An exact comparison, so the failed opening is reported once and the dropped line adds no
  // second message.
  EXPECT_EQ(GetCapturedStderr(), "\x1b[31m[ERROR] Failed to open log file: " + inside.string() + "\x1b[0m\n");
  // The switch stays on although no file is open, so switching on again must try the opening anew
  // instead of returning because the flag is already set.
  EXPECT_TRUE(Logger::enableFileLogging);
  EXPECT_EQ(Logger::lineCounter.load(), 0u);
  EXPECT_FALSE(fs::exists(inside));

  fs::create_directory(dir / "missing");
  Logger::setFileLogging(true);
  Logger::info("kept");
  const auto lines = read_lines(inside);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(LoggerTest, TrimComesOnTheHundredthLineAndKeepsTheLast250) {
  write_lines(log, 1000, "old ");
  Logger::setFileLogging(true);
  for (int i = 0; i < 99; ++i) Logger::info("new", i);
  // The 1000 lines already in the file do not count towards the trim; only the 99 written since
  // the opening do.
  EXPECT_EQ(read_lines(log).size(), 1099u);
  EXPECT_EQ(Logger::lineCounter.load(), 99u);

  Logger::info("new", 99);
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 250u);
  // The hundredth line makes 1100 in the file. Keeping 250 drops the first 850, so "old 850" to
  // "old 999" remain, followed by the 100 new ones.
  EXPECT_EQ(lines.front(), "old 850");
  EXPECT_NE(lines.back().find("new 99 "), std::string::npos);
  // A trim sets the counter to the number of lines kept. As 250 is already past the limit of 100,
  // the next line trims again.
  EXPECT_EQ(Logger::lineCounter.load(), 250u);

  // From now on every line rewrites the file.
  Logger::info("newer");
  lines = read_lines(log);
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_EQ(lines.front(), "old 851");
  EXPECT_NE(lines.back().find("newer "), std::string::npos);
}

TEST_F(LoggerTest, AShortFileIsKeptWholeAndMultiLinePiecesCountPerLine) {
  Logger::setFileLogging(true);
  for (int i = 0; i < 98; ++i) Logger::info("line", i);
  Logger::info("first half\nsecond half");
  Logger::info("hundredth");
  const auto lines = read_lines(log);
  // 98 single lines, two from the call with a newline inside, and the last one. That is under 250,
  // so nothing is cut.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(Logger::lineCounter.load(), 101u);
  // Indices 0 to 97 are the single lines and 98 is "first half". The part after the newline gets
  // no time stamp of its own.
  EXPECT_EQ(lines[99], "second half ");
}

TEST_F(LoggerTest, AFileThatCannotBeReadBackIsLeftAloneDuringATrim) {
  Logger::setFileLogging(true);
  for (int i = 0; i < 99; ++i) Logger::info("line", i);
  Logger::flush();
  // The first 99 lines were flushed, so the removal takes away only the name; the logger's open
  // stream stays usable. The trim on the next line then finds nothing to read at the path.
  fs::remove(log);
  Logger::info("hundredth");
  Logger::flush();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(Logger::logFile.is_open());
  // The counter simply goes on from 99; a failed trim neither resets it nor creates the file
  // again.
  EXPECT_EQ(Logger::lineCounter.load(), 100u);
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  Logger::enableConsoleLogging = true;
  Logger::setFileLogging(true);
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0; i < kLines; ++i) Logger::info("thread", t, "line", i, std::string("of"), kLines);
    });
  }
  // The host may switch logging while workers log.
  constexpr int kReopens = 20;
  // No capture is needed, as kReopens is a constant whose value alone is used.
  threads.emplace_back([] {
    for (int i = 0; i < kReopens; ++i) {
      Logger::setFileLogging(false);
      Logger::setFileLogging(true);
    }
  });
  // Includes the switching thread, so nothing logs or reopens the file once the capture is ended
  // and the file is read.
  for (auto& thread : threads) thread.join();
  const std::string console = GetCapturedStdout();
  Logger::setFileLogging(false);

  // Console output does not depend on the file switch, so all 8 * 150 = 1200 lines must arrive.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), kThreads * kLines);
  const auto lines = read_lines(log);
  // Lines logged while the switch is off are lost to the file, so no exact count can be expected,
  // only a range.
  ASSERT_FALSE(lines.empty());
  // Each reopen restarts the count, so each may add up to 99 lines that no
  // trim has cut yet (the first opening among them).
  EXPECT_LE(lines.size(), 250u + 99u * (kReopens + 1));
  // Each line must match from end to end, so pieces of two threads mixed in one line fail.
  const std::regex whole(R"(\[INFO [^\]]+\] thread \d line \d+ of 150 )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LoggerTest, LinesOfSeveralThreadsAreAllWrittenInEachThreadsOrder) {
  // 96 lines: short of the first trim, so every line must be in the file.
  constexpr int kThreads = 4;
  constexpr int kLines = 24;
  Logger::setFileLogging(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0; i < kLines; ++i) Logger::info("thread", t, "line", i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // next[t] is the number expected from thread t. Threads may interleave freely, but each one's
  // lines must run 0, 1, 2 and so on; together with the total of 96 this rules out losses and
  // repeats.
  std::vector<int> next(kThreads, 0);
  const std::regex numbered(R"(\[INFO [^\]]+\] thread (\d) line (\d+) )");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, numbered)) << line;
    const int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[t]++) << "thread " << t;
  }
}

TEST_F(LoggerTest, ABurstBeyondTheQueueLosesNothingAtItsEnd) {
  // More lines than the queue holds: the caller waits for room, and the trims
  // leave exactly the last 250 lines, in order.
  constexpr int kLines = 5000;
  Logger::setFileLogging(true);
  for (int i = 0; i < kLines; ++i) Logger::info("burst", i);
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 250u);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // The survivors are 4750 to 4999, so k = 0 expects 4750. The bracket before and the blank
    // after fix the whole text.
    EXPECT_THAT(lines[k], ::testing::EndsWith("] burst " + std::to_string(kLines - 250 + static_cast<int>(k)) + " "));
  }
}

TEST_F(LoggerTest, LinesQueuedBeforeTheSwitchGoesOffAreWritten) {
  Logger::setFileLogging(true);
  for (int i = 0; i < 50; ++i) Logger::info("before", i);
  Logger::setFileLogging(false);
  Logger::info("while off");
  // Read directly, because the flush in read_lines would hide whether switching off writes the
  // queued lines by itself.
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) EXPECT_THAT(line, ::testing::HasSubstr("before " + std::to_string(count) + " "));
  EXPECT_EQ(count, 50);
}

TEST(LoggerExit, QueuedLinesAreWrittenWhenTheProcessExits) {
  // A fresh process, not a fork of this one with its writer thread missing.
  // It runs this test again from the start, so the file's name must not
  // depend on the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path path = fs::path(::testing::TempDir()) / "pulsewright-logger-exit.txt";
  // The logger appends, so a file left by an earlier run would spoil the count of 60.
  fs::remove(path);
  EXPECT_EXIT(
      {
        Logger::logFilePath = path.string();
        Logger::setFileLogging(true);
        for (int i = 0; i < 60; ++i) Logger::info("exiting", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // EXPECT_EXIT waits for the child, so the file is final here. The child never flushed or
  // switched off; exit alone had to write the queue.
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) EXPECT_THAT(line, ::testing::EndsWith("] exiting " + std::to_string(count) + " "));
  EXPECT_EQ(count, 60);
  in.close();
  fs::remove(path);
}
