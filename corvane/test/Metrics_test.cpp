/*
 * Feeds measurements to Metrics and checks the figures it keeps per identifier, the text table
 * made from them and the moments at which that table reaches the log. The first two tests read the
 * metrics object directly. The last one goes through the log file, because the counter behind the
 * periodic table outlives a single Metrics object and cannot be assumed to start at zero.
 */
#include "Metrics.h"

#include <gtest/gtest.h>

#include <regex>

#include "LogTestSupport.h"

namespace {

using mixloom::LogLevel;
using mixloom::testing::LoggerFileTest;

TEST(Metrics, AMeasurementUpdatesTotalsMeansAndMaxima) {
  Metrics metrics;
  const juce::Identifier type("process");
  metrics.addMeasurement(type, 4.0, 1.0);
  const auto& metric = metrics.addMeasurement(type, 2.0, 1.5);
  EXPECT_EQ(metric.callCount, 2);
  EXPECT_DOUBLE_EQ(metric.rttTotal, 6.0);
  EXPECT_DOUBLE_EQ(metric.processingTotal, 2.5);
  EXPECT_DOUBLE_EQ(metric.rttMean, 3.0);
  EXPECT_DOUBLE_EQ(metric.processingMean, 1.25);
  // Messaging time is the round trip minus processing: 4.0 - 1.0 = 3.0 and 2.0 - 1.5 = 0.5, so the
  // mean is 1.75 and the maximum 3.0.
  EXPECT_DOUBLE_EQ(metric.messagingMean, 1.75);
  EXPECT_DOUBLE_EQ(metric.rttMax, 4.0);
  EXPECT_DOUBLE_EQ(metric.processingMax, 1.5);
  EXPECT_DOUBLE_EQ(metric.messagingMax, 3.0);
  metrics.addMeasurement(juce::Identifier("Ping"), 1.0, 0.0);
  ASSERT_EQ(metrics.metricsById.size(), 2u);
  // Ordered by text: upper case before lower case.
  EXPECT_EQ(metrics.metricsById.begin()->first.toString(), "Ping");
}

TEST(Metrics, TheTableHasOneRowPerTypeWithFixedDecimals) {
  Metrics metrics;
  // Moving the start back 2000 ms makes the window 2.xxx seconds, so one call gives at most 0.50
  // calls per second; the row pattern leaves those digits open because they depend on the run
  // time.
  metrics.startTimeMs = juce::Time::currentTimeMillis() - 2000;
  metrics.addMeasurement(juce::Identifier("getLatency"), 1.0 / 3.0, 0.126);
  const auto table = metrics.formatTable().toStdString();
  EXPECT_EQ(table.rfind("\nID, Calls, Total Time Window (s), Calls/sec, RTT Mean (ms), Processing Time Mean (ms), "
                        "Messaging Time Mean (ms), RTT Max (ms), Processing Time Max (ms), Messaging Time Max (ms),",
                        0),
            0u);
  const std::regex row(R"(\ngetLatency, 1, 2\.\d{3}, 0\.\d{2}, 0\.33, 0\.13, 0\.21, 0\.33, 0\.13, 0\.21, $)");
  EXPECT_TRUE(std::regex_search(table, row)) << table;
}

using MetricsLog = LoggerFileTest;

TEST_F(MetricsLog, EveryThousandAndSecondMeasurementInTheProcessLogsTheTable) {
  initialize("metrics.log", LogLevel::DEBUG);
  Metrics metrics;
  const juce::Identifier type("process");
  const auto tables = [&] {
    int count = 0;
    for (const auto& line : mixloom::testing::readLines(logPath))
      if (line.rfind("ID, Calls,", 0) == 0) ++count;
    return count;
  };
  // The count is shared by the whole process: first find where it stands.
  int calls = 0;
  // 1100 exceeds the period of 1002, so the loop must meet a table wherever the count stood. The
  // log is written out after each call, as tables() reads the file.
  while (tables() == 0 && calls < 1100) {
    metrics.addMeasurement(type, 1.0, 0.5);
    ++calls;
    mixloom::Logger::logger->WriteToFile(false);
  }
  ASSERT_EQ(tables(), 1);
  for (int i = 0; i < 1001; ++i) metrics.addMeasurement(type, 1.0, 0.5);
  mixloom::Logger::logger->WriteToFile(false);
  EXPECT_EQ(tables(), 1);
  metrics.addMeasurement(type, 1.0, 0.5);
  mixloom::Logger::logger->WriteToFile(false);
  EXPECT_EQ(tables(), 2);

  // Below DEBUG nothing is logged, and the count restarts all the same.
  mixloom::Logger::logger->SetLogLevel(LogLevel::INFO);
  for (int i = 0; i < 1002; ++i) metrics.addMeasurement(type, 1.0, 0.5);
  mixloom::Logger::logger->SetLogLevel(LogLevel::DEBUG);
  for (int i = 0; i < 1001; ++i) metrics.addMeasurement(type, 1.0, 0.5);
  mixloom::Logger::logger->WriteToFile(false);
  EXPECT_EQ(tables(), 2);
  metrics.addMeasurement(type, 1.0, 0.5);
  mixloom::Logger::logger->WriteToFile(false);
  EXPECT_EQ(tables(), 3);
}

}  // namespace
