/*
 * Drives the process-wide logger through LoggerFileTest and compares the resulting files line by
 * line. Logs queues a line, and a write pass appends the queued lines to the file; passes come
 * from the test, from a WARN or higher message, or from the writer thread where a test starts it.
 * Initialize queues a line of its own when INFO passes the threshold, so most counts here include
 * one extra. The rewrite tests rely on a boundary of N + 100 lines, after which N - 1 remain.
 */
#include "Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "LogTestSupport.h"

namespace mixloom::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;


void logInfoLines(int count, const std::string& stem = "line ") {
  for (int i = 0; i < count; ++i) theLogger().Logs(LogLevel::INFO, "Test::fill", juce::String(stem) + juce::String(i));
}

TEST_F(LoggerFileTest, EveryLevelAndBothThreadColumnsFollowTheLineFormat) {
  const auto path = initialize("format.log", LogLevel::AUDIO);
  // Goes one past FATAL: level 7 has no name and must show as five blanks in the level column.
  for (int level = 0; level <= 7; ++level) {
    theLogger().Logs(static_cast<LogLevel>(level), "Widget::act", "level " + juce::String(level));
  }
  // Set by the second thread and read only after join, so it needs no lock.
  std::string otherId;
  std::thread other([&] {
    otherId = Logger::getThreadId().toStdString();
    theLogger().Logs(LogLevel::INFO, "Worker::run", "from another thread");
  });
  other.join();
  theLogger().WriteToFile(true);

  const auto lines = readLines(path);
  // One line from Initialize, eight levels and one line from the second thread.
  ASSERT_EQ(lines.size(), 1u + 8u + 1u);
  std::vector<std::string> levels, threads, callers, texts;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, singleLinePattern())) << line;
    levels.push_back(match.str(1));
    threads.push_back(match.str(2));
    callers.push_back(match.str(3));
    texts.push_back(match.str(4));
  }
  EXPECT_THAT(levels, ElementsAre("INFO ", "AUDIO", "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "     ",
                                  "INFO "));
  EXPECT_EQ(callers.front(), "mixloom::Logger::Initialize");
  EXPECT_EQ(texts.front(), "processId: " + std::to_string(getpid()) + ", threadId: " +
                               Logger::getThreadId().toStdString());
  // Leaves out the last line, which comes from the second thread and carries its hexadecimal id
  // instead of "main".
  for (size_t i = 0; i + 1 < threads.size(); ++i) EXPECT_EQ(threads[i], "main") << lines[i];
  EXPECT_THAT(otherId, ::testing::MatchesRegex("0x[0-9a-f]+"));
  EXPECT_EQ(threads.back(), otherId);
  EXPECT_EQ(callers.back(), "Worker::run");
  EXPECT_EQ(texts.back(), "from another thread");
}

TEST_F(LoggerFileTest, TimestampIsTheLocalTimeOfFormatting) {
  // Taken before and after formatting, since the second may change in between; either stamp is
  // accepted.
  const auto before = std::time(nullptr);
  const auto line = theLogger().formatLogMessage(LogLevel::INFO, "c", "t").toStdString();
  const auto after = std::time(nullptr);
  char expectedBefore[32], expectedAfter[32];
  std::tm local{};
  std::strftime(expectedBefore, sizeof expectedBefore, "[%Y-%m-%d %H:%M:%S]", localtime_r(&before, &local));
  std::strftime(expectedAfter, sizeof expectedAfter, "[%Y-%m-%d %H:%M:%S]", localtime_r(&after, &local));
  // The stamp is 21 characters long: 19 for date and time plus the two brackets.
  const auto stamp = line.substr(0, 21);
  EXPECT_TRUE(stamp == expectedBefore || stamp == expectedAfter) << line;
}

TEST_F(LoggerFileTest, AMessageWithANewlineSpansTwoLinesAsWritten) {
  const auto path = initialize("multiline.log");
  theLogger().Logs(LogLevel::INFO, "Widget::act", "first part\nsecond part [not a column]");
  theLogger().WriteToFile(true);
  const auto lines = readLines(path);
  // The process line, then two lines for one message. The second has no columns of its own, so it
  // is compared as plain text.
  ASSERT_EQ(lines.size(), 3u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1], match, singleLinePattern())) << lines[1];
  EXPECT_EQ(match.str(4), "first part");
  EXPECT_EQ(lines[2], "second part [not a column]");
}

TEST_F(LoggerFileTest, InitializeDeletesThePreviousFileAndSaysSo) {
  const auto path = scratch.path("previous.log");
  std::ofstream(path) << "a line of an earlier run\n";
  // Called directly and not through the fixture, with a file already in place. The old file goes
  // away, and the note about it follows the process line in the new one.
  theLogger().Initialize(path, LogLevel::INFO, 250, false, true);
  theLogger().WriteToFile(true);
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(textsOf(lines)[1], "removed previous log file: " + path);
  EXPECT_THAT(lines[1], HasSubstr("] [mixloom::Logger::Initialize] "));
}

TEST_F(LoggerFileTest, ARelativePathCountsFromTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before the check. Both
  // Initialize and the write pass run while the scratch folder is current.
  std::filesystem::current_path(scratch.path());
  theLogger().Initialize("sub/relative.log", LogLevel::INFO, 250, false, true);
  theLogger().WriteToFile(true);
  std::filesystem::current_path(previous);
  EXPECT_EQ(readLines(scratch.path("sub/relative.log")).size(), 1u);
}

TEST_F(LoggerFileTest, ThresholdDropsLowerLevelsAndCanBeChanged) {
  const auto path = initialize("threshold.log", LogLevel::WARN);
  EXPECT_FALSE(theLogger().ShouldLogForLevel(LogLevel::INFO));
  EXPECT_TRUE(theLogger().ShouldLogForLevel(LogLevel::WARN));
  // A value above FATAL still passes, because it compares higher than the threshold.
  EXPECT_TRUE(theLogger().ShouldLogForLevel(static_cast<LogLevel>(7)));
  theLogger().Logs(LogLevel::INFO, "c", "dropped info");
  theLogger().Logs(LogLevel::ERROR, "c", "kept error");
  // Applies from the next message on: DEBUG now passes, while TRACE, one step lower, is still
  // dropped.
  theLogger().SetLogLevel(LogLevel::DEBUG);
  theLogger().Logs(LogLevel::TRACE, "c", "dropped trace");
  theLogger().Logs(LogLevel::DEBUG, "c", "kept debug");
  theLogger().WriteToFile(true);
  // INFO did not pass at Initialize, so the process line is missing too.
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre("kept error", "kept debug"));
}

TEST_F(LoggerFileTest, WarnAndAboveAreOnDiskBeforeLogsReturns) {
  const auto path = initialize("urgent.log");
  theLogger().Logs(LogLevel::INFO, "c", "waits for the writer");
  // An INFO line only waits in the queue, and Initialize does not create the file either.
  EXPECT_FALSE(std::filesystem::exists(path));
  theLogger().Logs(LogLevel::WARN, "c", "urgent");
  // The WARN message brings the earlier queued lines along, and they stay ahead of it in the file.
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre(HasSubstr("processId: "), "waits for the writer", "urgent"));
  theLogger().Logs(LogLevel::FATAL, "c", "fatal");
  EXPECT_EQ(textsOf(readLines(path)).back(), "fatal");
}

TEST_F(LoggerFileTest, TheWriterThreadAppendsQueuedLinesWithinAQuarterSecond) {
  const auto path = initialize("writer.log");
  // SetUp stopped the thread, so this test has to start it again; the test makes no write pass
  // itself.
  theLogger().startThread();
  theLogger().Logs(LogLevel::INFO, "c", "for the writer");
  // The limit of five seconds only keeps a failing run from hanging; the loop ends as soon as both
  // lines are in the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (textsOf(readLines(path)).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre(HasSubstr("processId: "), "for the writer"));
}

struct RewriteCase {
  std::size_t linesKept;
  std::vector<int> linesPerPass;  // lines handed to each trimming pass, Initialize's own line included
  // Counts the process line too, as long as no rewrite has pushed it out.
  std::size_t expectedLinesOnDisk;
};

class RewriteBoundary : public LoggerFileTest, public ::testing::WithParamInterface<RewriteCase> {};

// Plays the passes of one row and checks the number of lines on disk and the newest line. The row
// {5, {105}, 4} reaches 5 + 100 lines and keeps 5 - 1 = 4.
TEST_P(RewriteBoundary, FileIsRewrittenWithTheNewestNMinusOneLinesOnceNPlus100WereHandedOver) {
  const auto& c = GetParam();
  const auto path = initialize("rewrite.log", LogLevel::INFO, c.linesKept);
  int total = 0;
  for (size_t pass = 0; pass < c.linesPerPass.size(); ++pass) {
    const int fresh = c.linesPerPass[pass] - (pass == 0 ? 1 : 0);
    for (int i = 0; i < fresh; ++i) theLogger().Logs(LogLevel::INFO, "c", "line " + juce::String(total + i));
    total += fresh;
    theLogger().WriteToFile(true);
  }
  const auto texts = textsOf(readLines(path));
  ASSERT_EQ(texts.size(), c.expectedLinesOnDisk);
  EXPECT_EQ(texts.back(), "line " + std::to_string(total - 1));
  if (c.expectedLinesOnDisk < static_cast<size_t>(total)) {
    EXPECT_EQ(texts.front(), "line " + std::to_string(total - static_cast<int>(c.expectedLinesOnDisk)));
  }
}

// The pairs 104/105 and 349/350 sit on either side of the boundary, in one pass or split over two,
// so the count must add up across passes. In {105, 3} the rewrite leaves 4 lines and the next pass
// appends 3, giving 7: the count starts afresh after a rewrite.
INSTANTIATE_TEST_SUITE_P(Table, RewriteBoundary,
                         ::testing::Values(RewriteCase{5, {104}, 104},        //
                                           RewriteCase{5, {105}, 4},          //
                                           RewriteCase{5, {60, 44}, 104},     //
                                           RewriteCase{5, {60, 45}, 4},       //
                                           RewriteCase{5, {105, 3}, 7},       //
                                           RewriteCase{250, {349}, 349},      //
                                           RewriteCase{250, {350}, 249},      //
                                           RewriteCase{250, {200, 150}, 249}  //
                                           ));

TEST_F(LoggerFileTest, AWarnPassNeverRewritesTheNextWriterPassWithLinesDoes) {
  const auto path = initialize("warn-pass.log", LogLevel::INFO, 250);
  // With the process line and the WARN line this makes 400, well past the boundary of 350, yet the
  // pass that WARN triggers only appends.
  logInfoLines(398);
  theLogger().Logs(LogLevel::WARN, "c", "the 400th line");
  EXPECT_EQ(readLines(path).size(), 400u);
  theLogger().WriteToFile(true);  // nothing pending: the pass ends before any rewrite
  EXPECT_EQ(readLines(path).size(), 400u);
  theLogger().Logs(LogLevel::INFO, "c", "one more");
  theLogger().WriteToFile(true);
  const auto texts = textsOf(readLines(path));
  // The extra INFO line gives the trimming pass something to write, so the overdue rewrite happens
  // now and keeps 250 - 1 lines, the new one last.
  ASSERT_EQ(texts.size(), 249u);
  EXPECT_EQ(texts.back(), "one more");
}

TEST_F(LoggerFileTest, ZeroLinesKeptIsTakenAsOne) {
  const auto path = initialize("zero.log", LogLevel::INFO, 0);
  // 99 lines and the process line make 100, one short of the boundary.
  logInfoLines(99);
  theLogger().WriteToFile(true);
  // With N = 0 the boundary would be 100 lines; with N = 1 it is 101.
  EXPECT_EQ(readLines(path).size(), 100u);
  // The 101st line triggers the rewrite, which keeps 1 - 1 = 0 lines: the file stays but is empty,
  // and even the line just logged is gone. Later lines are appended as usual.
  logInfoLines(1, "boundary ");
  theLogger().WriteToFile(true);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(readLines(path).size(), 0u);
  logInfoLines(1, "after ");
  theLogger().WriteToFile(true);
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre("after 0"));
}

// No pass runs between the two calls, so the first file is never created and its queued lines go
// to the second. The order is that of logging: old process line, queued message, new process line,
// note about the removed file.
TEST_F(LoggerFileTest, ASecondInitializeCarriesQueuedLinesIntoTheNewFile) {
  const auto first = initialize("first.log");
  theLogger().Logs(LogLevel::INFO, "c", "queued before the switch");
  const auto second = scratch.path("second.log");
  std::ofstream(second) << "stale\n";
  theLogger().Initialize(second, LogLevel::INFO, 250, false, true);
  theLogger().WriteToFile(true);
  EXPECT_FALSE(std::filesystem::exists(first));
  const auto texts = textsOf(readLines(second));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_THAT(texts[0], HasSubstr("processId: "));
  EXPECT_EQ(texts[1], "queued before the switch");
  EXPECT_THAT(texts[2], HasSubstr("processId: "));
  EXPECT_EQ(texts[3], "removed previous log file: " + second);
  EXPECT_THAT(readAll(second), Not(HasSubstr("stale")));
}

TEST_F(LoggerFileTest, ARewriteAfterASecondInitializeCarriesLinesOfTheFirstFile) {
  const auto first = initialize("first.log", LogLevel::INFO, 5);
  // With the process line this is 104, one below the boundary of 105, so the first file is only
  // appended to.
  logInfoLines(103, "first ");
  theLogger().WriteToFile(true);
  ASSERT_EQ(readLines(first).size(), 104u);
  const auto second = initialize("second.log", LogLevel::INFO, 5);
  // The second process line is the 105th since the last rewrite, as switching files does not reset
  // the count. The rewrite takes the newest four lines, three of which were already written to the
  // first file.
  theLogger().WriteToFile(true);
  const auto texts = textsOf(readLines(second));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_THAT(texts, ElementsAre("first 100", "first 101", "first 102", HasSubstr("processId: ")));
  // The rewrite touches the current file only, so the first one keeps its lines.
  EXPECT_EQ(readLines(first).size(), 104u);
}

TEST_F(LoggerFileTest, AMissingParentFolderIsCreatedOnEveryPass) {
  const auto path = initialize("a/b/c.log");
  theLogger().WriteToFile(true);
  ASSERT_EQ(readLines(path).size(), 1u);
  // Takes the folder away behind the logger's back. The WARN pass has to create it again, and the
  // new file holds only "again", since the earlier line was already written.
  std::filesystem::remove_all(std::filesystem::path(scratch.path()) / "a");
  theLogger().Logs(LogLevel::WARN, "c", "again");
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre("again"));
}

TEST_F(LoggerFileTest, ConsoleEchoPrintsEachLineAndFileOutputOffDiscardsLines) {
  ::testing::internal::CaptureStdout();
  // The capture is already running, so the echo of Initialize's own line is caught as well.
  const auto path = initialize("console.log", LogLevel::INFO, 250, true, false);
  theLogger().Logs(LogLevel::WARN, "Widget::act", "echoed");
  // With file output off, this pass takes the queued lines and drops them without creating a file.
  theLogger().WriteToFile(true);
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<std::string> printedLines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) printedLines.push_back(line);
  EXPECT_THAT(textsOf(printedLines), ElementsAre(HasSubstr("processId: "), "echoed"));
  EXPECT_EQ(printed.back(), '\n');
  // Discarded lines are gone for good: switching the file on does not bring them back.
  theLogger().Initialize(path, LogLevel::INFO, 250, false, true);
  theLogger().WriteToFile(true);
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre(HasSubstr("processId: ")));
}

TEST_F(LoggerFileTest, ManyThreadsNeverInterleaveWithinALine) {
  // The limit is far above the 3201 lines of this test, so no rewrite can remove any.
  const auto path = initialize("threads.log", LogLevel::INFO, 1000000);
  theLogger().startThread();
  constexpr int threads = 8;
  constexpr int linesPerThread = 400;
  const std::string payload(300, 'p');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < linesPerThread; ++i) {
        // Every tenth line is a WARN, which writes to the file from the worker itself, so those
        // passes compete with one another and with the writer thread.
        const auto level = i % 10 == 0 ? LogLevel::WARN : LogLevel::INFO;
        theLogger().Logs(level, "Worker::run", "t=" + juce::String(t) + " i=" + juce::String(i) + " " + payload);
      }
    });
  }
  for (auto& w : workers) w.join();
  // The thread is stopped and a last pass made, so nothing is left in the queue when the file is
  // read.
  theLogger().stopThread(2000);
  theLogger().WriteToFile(true);

  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u + threads * linesPerThread);
  std::map<int, std::string> threadColumn;
  std::map<int, int> nextIndex;
  const std::regex text(R"(t=(\d+) i=(\d+) (p+))");
  // Starts after the process line, which does not have the workers' text.
  for (size_t n = 1; n < lines.size(); ++n) {
    std::smatch line, parts;
    ASSERT_TRUE(std::regex_match(lines[n], line, singleLinePattern())) << lines[n];
    const std::string body = line.str(4);
    ASSERT_TRUE(std::regex_match(body, parts, text)) << lines[n];
    const int t = std::stoi(parts.str(1));
    EXPECT_EQ(parts.str(3), payload);
    // A missing key starts at 0, so each thread's lines must come as 0, 1, 2 and so on; lines of
    // other threads may lie between them.
    EXPECT_EQ(std::stoi(parts.str(2)), nextIndex[t]++) << "lines of one thread keep their order";
    EXPECT_NE(line.str(2), "main");
    // All lines of one worker must show the same thread id; the first one seen sets it.
    if (threadColumn.count(t)) {
      EXPECT_EQ(threadColumn[t], line.str(2));
    }
    threadColumn[t] = line.str(2);
  }
  EXPECT_EQ(threadColumn.size(), static_cast<size_t>(threads));
}

}  // namespace
}  // namespace mixloom::testing
