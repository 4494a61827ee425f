// The fronts that other code logs through: the logging statement, the soft
// assertion and the rate-limited logger, each checked on the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CorvaneCheck.h"
#include "LogStatement.h"
#include "LogTestSupport.h"
#include "RateLimitedLogger.h"

namespace mixloom::fixture {
// Gives the logging statement functions with known qualified names, so that the caller column can
// be compared literally.
struct Widget {
  static void act(const juce::String& text) { MIXLOOM_LOG(LogLevel::INFO, text); }
  // The statement sits in a lambda, yet the expected caller is actLater, the function around it.
  static void actLater() {
    auto later = [] { MIXLOOM_LOG(LogLevel::WARN, "from the lambda"); };
    later();
  }
};
}  // namespace mixloom::fixture

namespace mixloom::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Levels 0 to 6 have names, padded to five characters where needed so that the columns line up.
// Values outside that range, such as 7, -1 and 1 << 30, must give five blanks.
TEST(LogLevelName, EveryNameIsFiveCharacters) {
  const std::pair<int, std::string> names[] = {{0, "AUDIO"}, {1, "TRACE"}, {2, "DEBUG"}, {3, "INFO "}, {4, "WARN "},
                                               {5, "ERROR"}, {6, "FATAL"}, {7, "     "}, {-1, "     "},
                                               {1 << 30, "     "}};
  for (const auto& [level, name] : names) EXPECT_EQ(logLevelName(static_cast<LogLevel>(level)), name) << level;
}

using LogStatement = LoggerFileTest;

TEST_F(LogStatement, NamesTheEnclosingFunctionAndBuildsNothingBelowTheThreshold) {
  initialize("statement.log");
  fixture::Widget::act("passes");
  fixture::Widget::actLater();
  // Counts how often the text is really built. DEBUG lies below the INFO threshold, so costly()
  // must not run there and the count stays 0; the INFO statement then raises it to 1. Evaluating
  // the argument before the level check would fail the first expectation.
  int built = 0;
  auto costly = [&built] {
    ++built;
    return juce::String("built");
  };
  MIXLOOM_LOG(LogLevel::DEBUG, costly());
  EXPECT_EQ(built, 0);
  MIXLOOM_LOG(LogLevel::INFO, costly());
  EXPECT_EQ(built, 1);
  // g++ names this function "...::{anonymous}::LogStatement_..._Test::TestBody()";
  // the braces end the qualified name the pattern can see.
  const std::string testBody = "::LogStatement_NamesTheEnclosingFunctionAndBuildsNothingBelowTheThreshold_Test::TestBody";
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"INFO ", "main", "mixloom::fixture::Widget::act", "passes"},
                                         LineColumns{"WARN ", "main", "mixloom::fixture::Widget::actLater",
                                                     "from the lambda"},
                                         LineColumns{"INFO ", "main", testBody, "built"}));
}

// One row of the table: the condition passed in, the logger's threshold and whether a line is
// expected in the file.
struct CheckCase {
  bool condition;
  LogLevel threshold;
  bool logged;
};

class CorvaneCheck : public LoggerFileTest, public ::testing::WithParamInterface<CheckCase> {};

// The condition comes back unchanged in every row, whether or not something is logged. A true one
// stays silent even at the lowest threshold, AUDIO; a false one is logged at ERROR, so a FATAL
// threshold drops it.
TEST_P(CorvaneCheck, ReturnsTheConditionAndLogsAFalseOneAtError) {
  const auto& c = GetParam();
  initialize("check.log", c.threshold);
  EXPECT_EQ(corvaneCheck(c.condition, "Missing 'bpm' property in audio playhead"), c.condition);
  if (c.logged) {
    // The caller column names corvaneCheck itself, not the test that called it.
    EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", "mixloom::corvaneCheck",
                                                       "Missing 'bpm' property in audio playhead"}));
  } else {
    EXPECT_THAT(linesLogged(), ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CorvaneCheck,
                         ::testing::Values(CheckCase{true, LogLevel::AUDIO, false},
                                           CheckCase{false, LogLevel::INFO, true},
                                           CheckCase{false, LogLevel::ERROR, true},
                                           CheckCase{false, LogLevel::FATAL, false}));

using RateLimitedLoggerFile = LoggerFileTest;

// The first call is written at once with count 1. The other nine fall within the one-second
// interval and are only counted; the eleventh comes after 1.1 seconds and reports 9 + 1 = 10.
TEST_F(RateLimitedLoggerFile, LogsTheFirstCallThenTheCountOfCallsOnceTheIntervalIsOver) {
  initialize("rate.log");
  RateLimitedLogger limited(1.0);
  for (int i = 0; i < 10; ++i) limited.writeToLog(LogLevel::ERROR, "Ping timed out");
  // Slightly longer than the interval, so that the next call is certainly due.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  limited.writeToLog(LogLevel::ERROR, "Ping timed out");
  const std::string caller = "mixloom::RateLimitedLogger::writeToLog";
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", caller, "Ping timed out (1)"},
                                         LineColumns{"ERROR", "main", caller, "Ping timed out (10)"}));
}

// The DEBUG call is due but falls below the INFO threshold, so nothing is written, yet the count
// and the interval start again. The two WARN calls after it therefore give "loud (2)"; had the
// quiet call stayed in the count, it would be 3.
TEST_F(RateLimitedLoggerFile, AReportBelowTheThresholdStillStartsANewCount) {
  initialize("rate-quiet.log");
  RateLimitedLogger limited(1.0);
  limited.writeToLog(LogLevel::DEBUG, "quiet");  // due, counted as reported, not written
  limited.writeToLog(LogLevel::WARN, "loud");    // within the interval: only counted
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  limited.writeToLog(LogLevel::WARN, "loud");
  EXPECT_THAT(linesLogged(),
              ElementsAre(LineColumns{"WARN ", "main", "mixloom::RateLimitedLogger::writeToLog", "loud (2)"}));
}

}  // namespace
}  // namespace mixloom::testing
