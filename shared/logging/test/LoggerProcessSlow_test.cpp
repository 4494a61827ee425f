#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "LogTestSupport.h"
#include "ProbeRun.h"

namespace mixloom::testing {
namespace {

// Waits out the 15-second report interval, hence a test of its own.
TEST(LoggerProcessSlow, FailuresAfterTheFirstReportAreReportedTogetherOnceTheIntervalIsOver) {
  mixloom_test::TempFolder scratch;
  const auto folder = scratch.path("is-a-folder");
  const auto run = runFolderProbe("folder-wait", folder);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto reports = columnsOf(linesOf(run.err));
  ASSERT_EQ(reports.size(), 2u) << run.err;
  EXPECT_EQ(reports[0], (LineColumns{"ERROR", "main", "", openingFailure(folder, 1)}));
  // The second report comes from the writer thread's pass.
  EXPECT_THAT(reports[1].thread, ::testing::MatchesRegex("0x[0-9a-f]+"));
  EXPECT_EQ(reports[1].text, openingFailure(folder, 3));
}

}  // namespace
}  // namespace mixloom::testing
