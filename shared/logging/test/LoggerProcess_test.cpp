/*
 * Starts a probe program as a process of its own and judges it by its exit code, its output
 * streams and the log file it leaves behind. First use and process exit happen once per process,
 * so they cannot be repeated inside the test program. Each test checks the exit code first and
 * prints the probe's standard error when it is not zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "LogTestSupport.h"
#include "ProbeRun.h"

namespace mixloom::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Asking for the writer before the first use must not create it: the count goes from 0 to 1 only
// after the logger has been touched.
TEST(LoggerProcess, TheLoggerAndItsWriterThreadAreMadeOnFirstUse) {
  const auto run = runProbe({"first-use"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "before writer 0\nafter writer 1 info 1\n");
}

TEST(LoggerProcess, TheLastWritePassAtExitWritesAndTrimsQueuedLines) {
  mixloom_test::TempFolder scratch;
  const auto path = scratch.path("exit.log");
  const auto run = runProbe({"exit-stopped", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Only the newest four lines are left and the process line is gone, so the pass at exit did the
  // trimming as well as the writing.
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre("exit 106", "exit 107", "exit 108", "exit 109"));
}

TEST(LoggerProcess, LinesLoggedJustBeforeExitReachTheFile) {
  mixloom_test::TempFolder scratch;
  const auto path = scratch.path("exit.log");
  const auto run = runProbe({"exit-running", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre(HasSubstr("processId: "), "exit 0", "exit 1", "exit 2"));
}

TEST(LoggerProcess, ExitRightAfterTheFirstUseIsClean) {
  // The writer thread may still be starting when the process ends; the exit
  // must stop it cleanly every time.
  mixloom_test::TempFolder scratch;
  // Repeated because the outcome depends on timing. Each run has its own file, which must hold
  // four lines: the process line and the three that the probe logs.
  for (int run = 0; run < 20; ++run) {
    const auto path = scratch.path("exit-" + std::to_string(run) + ".log");
    const auto result = runProbe({"exit-running", path});
    ASSERT_EQ(result.exitCode, 0) << "run " << run << ": " << result.err;
    ASSERT_EQ(readLines(path).size(), 4u) << "run " << run;
  }
}

TEST(LoggerProcess, NothingIsTakenBeforeInitialize) {
  mixloom_test::TempFolder scratch;
  const auto path = scratch.path("early.log");
  const auto run = runProbe({"before-init", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The process line alone appears, in the file and on the console, so whatever came before
  // Initialize was dropped and not held back.
  EXPECT_THAT(textsOf(readLines(path)), ElementsAre(HasSubstr("processId: ")));
  EXPECT_THAT(textsOf(linesOf(run.out)), ElementsAre(HasSubstr("processId: ")));
}

TEST(LoggerProcess, AFolderInPlaceOfTheFileIsReportedOnStandardErrorAtOnceThenRateLimited) {
  mixloom_test::TempFolder scratch;
  const auto folder = scratch.path("is-a-folder");
  const auto run = runFolderProbe("folder", folder);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  // The logger must leave the folder in place and not clear it away as it would a previous log
  // file.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_THAT(columnsOf(linesOf(run.err)), ElementsAre(LineColumns{"ERROR", "main", "", openingFailure(folder, 1)}))
      << run.err;
}

}  // namespace
}  // namespace mixloom::testing
