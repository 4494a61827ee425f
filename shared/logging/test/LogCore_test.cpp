// The log core every addon's logger is written on, linked here without JUCE:
// its time columns, console lines, writing thread, text files and the rolling
// log's folder for the files beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AddonFileLogger.h"
#include "BackgroundWriter.h"
#include "LogClock.h"
#include "LogConsole.h"
#include "TempFolder.h"
#include "TextFileLog.h"

namespace {

using mixloom::logging::BackgroundWriter;
using mixloom::logging::ConsoleStream;
using mixloom::logging::LogClockZone;
using mixloom::logging::TextFileLog;
using testing::ElementsAre;

// Slurps the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, so a caller that cares about the difference has to check for existence separately.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Sets TZ for one scope, so that local and UTC time differ by hours.
class TimeZone {
 public:
  // Keeps the current TZ, if there is one, before overwriting it. tzset makes the C library reread
  // the variable; localtime_r is not required to do that by itself, so without the call the old
  // zone could stay in force.
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back what the constructor saved. When nothing was saved, the variable is removed again
  // instead of being left as an empty string, and tzset makes the change take effect for the tests
  // that follow.
  ~TimeZone() {
    if (previous.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", previous.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string previous;
};

// Gives the hour as " HH:", the same form the timestamp test cuts out of its text. With the
// terminating null that is five bytes, so the buffer of eight is enough.
std::string hourOf(std::time_t when, bool utc) {
  std::tm calendar{};
  if (utc) {
    gmtime_r(&when, &calendar);
  } else {
    localtime_r(&when, &calendar);
  }
  char text[8];
  std::strftime(text, sizeof text, " %H:", &calendar);
  return text;
}

// Runs all four pairings of zone and millisecond form. The pattern checks the shape only; the hour
// comparison shows that the requested zone was used.
TEST(LogClock, EachFormTakesItsZoneAndShape) {
  const TimeZone zone("Asia/Kolkata");  // +05:30: every hour and minute differ from UTC
  struct Case {
    LogClockZone zone;
    bool millis;
    const char* shape;
  };
  const Case cases[] = {
      {LogClockZone::local, false, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"},
      {LogClockZone::utc, false, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"},
      {LogClockZone::local, true, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"},
      {LogClockZone::utc, true, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"},
  };
  for (const Case& c : cases) {
    // The clock is read on both sides of the call because the hour may turn over in between. The
    // text has to agree with one of the two readings.
    const std::time_t before = std::time(nullptr);
    const std::string text = c.millis ? mixloom::logging::currentTimestampWithMillis(c.zone)
                                      : mixloom::logging::currentTimestamp(c.zone);
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.shape))) << text;
    const bool utc = c.zone == LogClockZone::utc;
    // The hour is at offset 11 of the text: "2024-01-02 03:04:05" gives "03", wrapped here as "
    // 03:" to compare with hourOf.
    const std::string hour = " " + text.substr(11, 2) + ":";
    EXPECT_TRUE(hour == hourOf(before, utc) || hour == hourOf(after, utc)) << text;
    // Guards the test itself: if the zone did not take effect, local and UTC hours would be equal
    // and the comparison above could not tell them apart.
    EXPECT_NE(hourOf(before, utc), hourOf(before, !utc));
  }
}

// The third call passes an empty text and still has to produce a line end, which is why the
// expected output finishes with two line feeds. Each stream is compared whole, so a line sent to
// the wrong one fails both checks.
TEST(LogConsole, EachStreamGetsTheLineWithItsEndAndNothingElse) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  mixloom::logging::writeConsoleLine(ConsoleStream::output, "to output");
  mixloom::logging::writeConsoleLine(ConsoleStream::error, "to error");
  mixloom::logging::writeConsoleLine(ConsoleStream::output, "");
  const std::string error = testing::internal::GetCapturedStderr();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "to output\n\n");
  EXPECT_EQ(error, "to error\n");
}

// Every thread repeats one line of its own 200 times. Counting equal lines exposes a torn or
// merged line as an extra key in the map, so exactly 8 keys with a count of 200 each must come
// out.
TEST(LogConsole, LinesOfManyThreadsNeverInterleave) {
  constexpr int threads = 8;
  constexpr int lines = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      const std::string line = "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) mixloom::logging::writeConsoleLine(ConsoleStream::output, line);
    });
  }
  for (auto& writer : writers) writer.join();
  std::istringstream captured(testing::internal::GetCapturedStdout());
  std::map<std::string, int> seen;
  for (std::string line; std::getline(captured, line);) ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (const auto& [line, count] : seen) {
    // The back-reference demands 299 more copies of the captured letter, 300 in all, so a line
    // with another thread's letters mixed in does not match.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(thread (\d) ([a-h])\2{299})"))) << line.substr(0, 40);
    EXPECT_EQ(count, lines);
  }
}

// A sink that records every batch it is handed.
struct Recorder {
  // Guards lines and calls: the sink fills them on the writer's thread while the test reads them
  // on its own.
  std::mutex mutex;
  std::vector<std::string> lines;
  int calls = 0;
  // The returned function holds a pointer to this recorder, so the recorder has to outlive the
  // writer. The tests declare it first, since locals are destroyed in reverse order.
  BackgroundWriter::Sink sink() {
    return [this](const BackgroundWriter::Batch& batch) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      lines.insert(lines.end(), batch.begin(), batch.end());
    };
  }
  // Hands out a snapshot taken under the lock, so the test can examine it while the sink goes on
  // adding lines.
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

TEST(BackgroundWriter, LinesOfEachThreadKeepTheirOrderAndFlushWaitsForThem) {
  Recorder recorder;
  // The queue holds 16 lines while the four threads push 2000, so it can fill up over and over.
  BackgroundWriter writer(recorder.sink(), {"LogCoreTest", std::chrono::milliseconds(0), 16});
  constexpr int threads = 4;
  constexpr int perThread = 500;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&writer, t] {
      for (int i = 0; i < perThread; ++i) EXPECT_TRUE(writer.push(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& logger : loggers) logger.join();
  // Joining the threads only proves that the lines were queued. The flush waits until the sink has
  // had them, and the count below depends on that.
  writer.flush();
  const auto lines = recorder.copy();
  // A queue of 16 made the callers wait instead of dropping lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  // Holds the index expected next from each thread. A line "2:17" must arrive when next[2] is 17;
  // how the threads mix with one another is left open.
  std::vector<int> next(threads, 0);
  for (const auto& line : lines) {
    const int t = std::stoi(line.substr(0, line.find(':')));
    EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[t]) << line;
    next[t] += 1;
  }
}

// Holds the sink back so that lines pile up, then checks that stop delivers all of them. Stop can
// be followed by more lines, while close is final.
TEST(BackgroundWriter, StopWritesWhatIsQueuedAndCloseHandsLinesBackToTheCaller) {
  Recorder recorder;
  std::atomic<bool> hold{true};
  BackgroundWriter writer(
      [&](const BackgroundWriter::Batch& batch) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        recorder.sink()(batch);
      },
      {"LogCoreTest", std::chrono::milliseconds(0), 4096});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.push("line " + std::to_string(i)));
  // Must come before stop, which waits for the queued lines to go through the sink and would
  // otherwise never return.
  hold = false;
  writer.stop();
  EXPECT_EQ(recorder.copy().size(), 50u);
  EXPECT_FALSE(writer.running());

  // A stopped writer runs again on the next line.
  EXPECT_TRUE(writer.push("after stop"));
  writer.flush();
  EXPECT_EQ(recorder.copy().back(), "after stop");

  writer.close();
  // Once closed, the writer refuses both a line and a restart. The false result tells the caller
  // that the line is still its own to handle, and the recorder's last line stays "after stop".
  EXPECT_FALSE(writer.push("after close"));
  EXPECT_FALSE(writer.start());
  EXPECT_EQ(recorder.copy().back(), "after stop");
}

// With a period of 20 ms the sink is called even when nothing was pushed. Three calls are awaited
// before the first line goes in.
TEST(BackgroundWriter, APacedWriterHandsItsSinkEveryPeriodWithOrWithoutLines) {
  Recorder recorder;
  BackgroundWriter writer(recorder.sink(), {"LogCoreTest", std::chrono::milliseconds(20), 4096});
  ASSERT_TRUE(writer.start());
  // A generous limit for a slow machine: three periods take about 60 ms, and the loop ends as soon
  // as the third call is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      // The inner block releases the lock before the sleep, so the sink can get in and count its
      // call.
      std::lock_guard<std::mutex> lock(recorder.mutex);
      if (recorder.calls >= 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The calls counted so far carried empty batches, so no line may have been recorded.
  EXPECT_TRUE(recorder.copy().empty());
  ASSERT_TRUE(writer.push("paced"));
  writer.flush();
  EXPECT_THAT(recorder.copy(), ElementsAre("paced"));
}

TEST(BackgroundWriter, ItsThreadCarriesTheNameGiven) {
  std::string name;
  std::mutex mutex;
  BackgroundWriter writer(
      [&](const BackgroundWriter::Batch&) {
        // The name is read inside the sink because this path refers to whichever thread opens it;
        // read from the test body, it would give the test's own thread.
        std::ifstream comm("/proc/thread-self/comm");
        std::lock_guard<std::mutex> lock(mutex);
        std::getline(comm, name);
      },
      {"AVeryLongWriterName", std::chrono::milliseconds(0), 4096});
  ASSERT_TRUE(writer.push("x"));
  writer.flush();
  // Declared after the writer, so the lock is released before the writer is destroyed, and a last
  // call of the sink can still take the mutex.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(name, "AVeryLongWriter");  // the system keeps 15 bytes
}

// Compares an enabled log, a disabled one and one that was asked to be enabled but has no path.
// The last reports itself as neither enabled nor open, and writing to it is harmless.
TEST(TextFileLog, WritesOnlyWhenEnabledAndOpenedAndNeverWithoutAPath) {
  mixloom_test::TempFolder folder{"mixloom-log-core"};
  const std::filesystem::path root(folder.path());
  const auto enabledPath = root / "on.log";
  const auto disabledPath = root / "off.log";
  {
    TextFileLog on(enabledPath.string(), true);
    TextFileLog off(disabledPath.string(), false);
    TextFileLog nowhere("", true);
    EXPECT_TRUE(on.isEnabled());
    EXPECT_FALSE(off.isEnabled());
    EXPECT_FALSE(nowhere.isEnabled());
    EXPECT_FALSE(nowhere.isOpen());
    on << "value " << 42 << std::endl;
    off << "never" << std::endl;
    nowhere << "never" << std::endl;
    // Each write is on disk at once.
    EXPECT_EQ(readAll(enabledPath), "value 42\n");
  }
  // Read again after the logs are destroyed: closing must not add or repeat anything.
  EXPECT_EQ(readAll(enabledPath), "value 42\n");
  // A disabled log still makes its (empty) file.
  EXPECT_TRUE(std::filesystem::exists(disabledPath));
  EXPECT_EQ(std::filesystem::file_size(disabledPath), 0u);
  // The folder must hold exactly these two files, which also proves that the log without a path
  // created none.
  EXPECT_THAT(std::vector<std::string>({"off.log", "on.log"}),
              testing::UnorderedElementsAreArray([&] {
                std::vector<std::string> names;
                for (const auto& entry : std::filesystem::directory_iterator(root))
                  names.push_back(entry.path().filename().string());
                return names;
              }()));
}

TEST(TextFileLog, AppendKeepsTruncateEmptiesAndOpenOnceKeepsTheFirstFile) {
  mixloom_test::TempFolder folder{"mixloom-log-core"};
  const std::filesystem::path root(folder.path());
  const auto path = root / "x.log";
  // The temporary stream is closed at the end of this statement, so the old line is on disk before
  // the log opens the file.
  std::ofstream(path) << "old\n";
  {
    TextFileLog appended(path.string(), true, TextFileLog::Mode::append);
    appended << "new\n";
  }
  EXPECT_EQ(readAll(path), "old\nnew\n");

  TextFileLog engine;
  EXPECT_FALSE(engine.isOpen());
  // Nothing is open yet, so the line is lost rather than kept for later: it is missing from the
  // file contents checked below.
  engine.writeLine("dropped");
  // An empty path fails without using up the one opening, as the next call still succeeds.
  EXPECT_FALSE(engine.openOnce("", TextFileLog::Mode::truncate));
  EXPECT_TRUE(engine.openOnce(path.string(), TextFileLog::Mode::truncate));
  engine.writeLine("first");
  // True here means that a file is open, not that this path was taken: "second" goes to the first
  // file and other.log is never created.
  EXPECT_TRUE(engine.openOnce((root / "other.log").string(), TextFileLog::Mode::truncate));
  engine.writeLine("second");
  EXPECT_EQ(readAll(path), "first\nsecond\n");
  EXPECT_FALSE(std::filesystem::exists(root / "other.log"));
  // Not enabled by construction, yet writeLine writes: the engine log's own
  // switch sits in front of it.
  EXPECT_FALSE(engine.isEnabled());
}

// Uses a logger of its own instead of the process-wide one, and initializes it again and again to
// show that the answer follows the latest call. Before any Initialize, with file output off or
// with an empty path, the answer is an empty string.
TEST(AddonFileLogger, FilesBesideTheLogLieInItsFolderOnlyWhileFileOutputIsOn) {
  mixloom_test::TempFolder folder{"mixloom-log-core"};
  const std::filesystem::path root(folder.path());
  Logger logger;
  EXPECT_EQ(logger.pathInLogFolder("elastique.log"), "");

  logger.Initialize((root / "sub" / "addon.log").string(), INFO, 10, false, true);
  EXPECT_EQ(logger.pathInLogFolder("elastique.log"), (root / "sub" / "elastique.log").string());

  logger.Initialize((root / "addon.log").string(), INFO, 10, false, false);
  EXPECT_EQ(logger.pathInLogFolder("elastique.log"), "");

  logger.Initialize("", INFO, 10, false, true);
  EXPECT_EQ(logger.pathInLogFolder("elastique.log"), "");

  // A relative path counts from the working directory, as the file's own does.
  logger.Initialize("logs/addon.log", INFO, 10, false, true);
  EXPECT_EQ(logger.pathInLogFolder("elastique.log"),
            (std::filesystem::current_path() / "logs" / "elastique.log").string());
}

}  // namespace
