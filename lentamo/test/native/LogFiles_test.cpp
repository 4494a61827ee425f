// Where the stretch handlers' text logs go and what the engine log writes:
// beside the addon's log file, nowhere without one, never into the working
// directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AddonFileLogger.h"
#include "ElastiqueStretchHandler.h"
#include "RubberbandStretchHandler.h"
#include "TempFolder.h"

namespace {

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the test body with the working directory in a folder of its own and
// the addon's log settings put back afterwards.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    std::filesystem::create_directory(cwd);
    std::filesystem::create_directory(logs);
    std::filesystem::current_path(cwd);
  }
  void TearDown() override {
    std::filesystem::current_path(previous);
    Logger::getInstance().Initialize("", INFO, 250, false, false);
    ElastiqueLogger::loggingEnabled = false;
  }

  mixloom_test::TempFolder folder{"lentamo-log-files"};
  std::filesystem::path root{folder.path()};
  std::filesystem::path cwd = root / "cwd";
  std::filesystem::path logs = root / "logs";
  std::filesystem::path previous;
};

TEST_F(LogFiles, HandlersOpenTheirLogBesideTheAddonLogOrNowhere) {
  {
    const RubberbandStretchHandler rubberband([](EventDataOut) {});
    const ElastiqueStretchHandler kit([](EventDataOut) {});
  }
  EXPECT_TRUE(namesIn(cwd).empty());
  EXPECT_TRUE(namesIn(logs).empty());

  Logger::getInstance().Initialize((logs / "addon.log").string(), INFO, 250, false, true);
  {
    const RubberbandStretchHandler rubberband([](EventDataOut) {});
    const ElastiqueStretchHandler kit([](EventDataOut) {});
  }
  EXPECT_TRUE(namesIn(cwd).empty());
  EXPECT_EQ(namesIn(logs), std::vector<std::string>{"elastique.log"});
  EXPECT_EQ(std::filesystem::file_size(logs / "elastique.log"), 0u);
}

// The engine log's file is chosen by its first line, once per process, so the
// one case that switches it on looks at both of its outputs.
TEST_F(LogFiles, TheEngineLogNumbersItsLinesOnStandardOutputAndBesideTheAddonLog) {
  Logger::getInstance().Initialize((logs / "addon.log").string(), INFO, 250, false, true);
  ElastiqueLogger::loggingEnabled = true;
  testing::internal::CaptureStdout();
  ElastiqueLogger::logInfo("first");
  ElastiqueLogger::logCritical("second");
  ElastiqueLogger::loggingEnabled = false;
  ElastiqueLogger::logError("dropped");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::regex lines(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[1\] INFO: first\n)"
                         R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[2\] CRITICAL: second\n)");
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
  std::ifstream file(logs / "Lentamo.log");
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_EQ(written.str(), out);
  EXPECT_TRUE(namesIn(cwd).empty());
}

}  // namespace
