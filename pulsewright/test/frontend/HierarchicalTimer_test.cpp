#include "HierarchicalTimer.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "LogCapture.h"

namespace {

using Lines = std::vector<std::string>;
const std::string kHeader = "\n === Performance Timings === ";
const std::string kRule = "===========================";

class HierarchicalTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { timer.clear(); }
  void TearDown() override { timer.clear(); }

  // The printed tree, the header's leading line feed and the rule's trailing
  // one showing as extra lines of the file.
  Lines printed() {
    frontend_test::LogCapture log("timer-log");
    timer.printTimings();
    return log.lines();
  }

  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
};

// A step that ends at once usually takes 0 ms, but on a loaded machine it
// may take 1: where the tree's shape is the point, durations are masked.
Lines masked(Lines lines) {
  static const std::regex duration(" :  [0-9]+ ms $");
  for (auto& line : lines) line = std::regex_replace(line, duration, " :  N ms ");
  return lines;
}

TEST_F(HierarchicalTimerTest, PrintsTimersWithTheirSteps) {
  timer.startTimer("T");
  timer.startStep("T", "S");
  timer.endStep("T", "S");
  timer.endTimer("T");
  EXPECT_EQ(masked(printed()), (Lines{"", " === Performance Timings === ", " T :  N ms ", "   S :  N ms ", kRule, " "}));
  EXPECT_EQ(&HierarchicalTimer::getInstance(), &timer);
}

TEST_F(HierarchicalTimerTest, EmptyTimerPrintsHeaderAndRule) {
  EXPECT_EQ(printed(), (Lines{"", " === Performance Timings === ", kRule, " "}));
}

TEST_F(HierarchicalTimerTest, NestingFollowsTheTimerStack) {
  timer.startTimer("T");
  timer.startTimer("U");
  timer.endTimer("U");
  timer.endTimer("T");
  timer.clear();
  // T ends while U is innermost: T stays on the stack under U, so V nests
  // under U.
  timer.startTimer("T");
  timer.startTimer("U");
  timer.endTimer("T");
  timer.startTimer("V");
  timer.startStep("T", "lost");  // T is no longer running: no node
  timer.startStep("V", "S");
  timer.startTimer("W");  // a timer started during a step nests under V
  const Lines lines = printed();
  EXPECT_EQ(masked(lines), (Lines{"", " === Performance Timings === ", " T :  N ms ", "   U :  N ms ",
                                  "     V :  N ms ", "       S :  N ms ", "       W :  N ms ", kRule, " "}));
  // Timers and steps still running print no duration of their own yet.
  EXPECT_EQ(lines[4], "     V :  0 ms ");
  EXPECT_EQ(lines[5], "       S :  0 ms ");
  EXPECT_EQ(lines[6], "       W :  0 ms ");
}

TEST_F(HierarchicalTimerTest, UnknownNamesChangeNothing) {
  timer.endTimer("nothing");
  timer.endStep("T", "nothing");
  timer.startStep("absent", "S");
  EXPECT_EQ(printed(), (Lines{"", " === Performance Timings === ", kRule, " "}));
}

TEST_F(HierarchicalTimerTest, DurationsAreTruncatedMilliseconds) {
  timer.startTimer("T");
  timer.startStep("T", "slow");
  timer.startStep("T", "open");
  std::this_thread::sleep_for(std::chrono::microseconds(1900));
  // The timer name is ignored when ending a step.
  timer.endStep("other", "slow");
  timer.endTimer("T");
  const Lines lines = printed();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "   open :  0 ms ");
  // At least 1.9 ms passed before the step ended.
  const int slow = std::stoi(lines[3].substr(std::string("   slow :  ").size()));
  EXPECT_GE(slow, 1);
}

TEST_F(HierarchicalTimerTest, SecondTimerOfTheSameName) {
  timer.startTimer("T");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  timer.startTimer("T");
  timer.endTimer("T");
  timer.endTimer("T");  // the name was released by the first endTimer
  const Lines lines = printed();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], " T :  0 ms ");
  EXPECT_EQ(masked({lines[3]}), Lines{"   T :  N ms "});
}

TEST_F(HierarchicalTimerTest, ClearAfterAFailedJobStartsAfresh) {
  timer.startTimer("AudioProcessing");
  timer.startStep("AudioProcessing", "Beat detection");
  timer.clear();
  timer.endStep("AudioProcessing", "Beat detection");
  timer.endTimer("AudioProcessing");
  timer.startTimer("Next");
  EXPECT_EQ(printed(), (Lines{"", " === Performance Timings === ", " Next :  0 ms ", kRule, " "}));
}

TEST_F(HierarchicalTimerTest, ConcurrentUseStaysConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "job" + std::to_string(t) + "." + std::to_string(i);
        timer.startTimer(name);
        timer.startStep(name, "step");
        timer.endStep(name, "step");
        timer.endTimer(name);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The console, since the log file keeps only its latest lines.
  Logger::enableConsoleLogging = true;
  ::testing::internal::CaptureStdout();
  timer.printTimings();
  const std::string console = ::testing::internal::GetCapturedStdout();
  Logger::enableConsoleLogging = false;
  size_t steps = 0;
  for (size_t at = console.find("step"); at != std::string::npos; at = console.find("step", at + 1)) ++steps;
  EXPECT_EQ(steps, 800u);
}

}  // namespace
