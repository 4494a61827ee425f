// Sinks and loggers are process-wide, so every scenario runs in a child
// process of its own and the parent reads what reached the log file.
#include "dudovozi/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "dudovozi/config.h"

namespace fs = std::filesystem;
using dudovozi::Config;
using dudovozi::ILogger;
using dudovozi::LoggerFactory;
using dudovozi::PartnerConfig;
using dudovozi_test::readText;
using dudovozi_test::runInChild;

namespace {

// A null argument leaves the setting out altogether, which lets a test tell a missing value from
// one set to "false". The other settings keep what Config starts with.
Config configWith(const char* logEnable, const char* logLevel) {
    PartnerConfig partner{dudovozi::DudovoziProduction, {}};
    if (logEnable) partner.settings[("log_enable")] = logEnable;
    if (logLevel) partner.settings[("log_level")] = logLevel;
    Config config;
    config.merge(partner);
    return config;
}

// Writes one line per level, each with the tag and the level's name, so that a test can search for
// exactly the lines that should or should not get through. The flush puts them into the file
// before the parent reads it.
void logEveryLevel(const std::shared_ptr<ILogger>& logger, const std::string& tag) {
    (*logger)->trace("{} trace line", tag);
    (*logger)->debug("{} debug line", tag);
    (*logger)->info("{} info line", tag);
    (*logger)->warn("{} warning line", tag);
    (*logger)->error("{} error line", tag);
    (*logger)->critical("{} critical line", tag);
    (*logger)->flush();
}

// A gtest failure recorded in the child would stay in that process. Throwing ends the scenario
// instead, so the parent can see it in the result of runInChild, which has to be 0.
void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

class SdkLogger : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so that lines left by an earlier one cannot satisfy or
    // spoil a search. A missing file is no error for fs::remove.
    void SetUp() override { fs::remove("dudovozi.log"); }
};

TEST_F(SdkLogger, WithoutLogEnableNothingIsWrittenAnywhere) {
    EXPECT_EQ(runInChild([] {
                  // The level lets everything through, so the absence of the file is due to the
                  // missing log_enable alone.
                  LoggerFactory factory(configWith(nullptr, "trace"));
                  logEveryLevel(factory.getLogger("dudovozi"), "quiet");
              }),
              0);
    EXPECT_FALSE(fs::exists("dudovozi.log"));
}

TEST_F(SdkLogger, InfoLevelReachesConsoleAndFile) {
    // Capturing has to begin before the child starts, because the child inherits the redirected
    // output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(runInChild([] {
                  LoggerFactory factory(configWith("true", "info"));
                  logEveryLevel(factory.getLogger("dudovozi"), "level4");
              },
                         true),
              0);
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = readText("dudovozi.log");
    // Both outputs must agree: info and the more severe levels are there, debug and trace are not.
    for (const std::string* out : {&console, &file}) {
        EXPECT_NE(out->find("level4 info line"), std::string::npos) << *out;
        EXPECT_NE(out->find("level4 warning line"), std::string::npos);
        EXPECT_NE(out->find("level4 error line"), std::string::npos);
        EXPECT_NE(out->find("level4 critical line"), std::string::npos);
        EXPECT_EQ(out->find("level4 debug line"), std::string::npos);
        EXPECT_EQ(out->find("level4 trace line"), std::string::npos);
    }
    EXPECT_NE(file.find("[dudovozi] [warning] level4 warning line"), std::string::npos) << file;
}

TEST_F(SdkLogger, DefaultsWriteOnlyCriticalOnceEnabled) {
    EXPECT_EQ(runInChild([] {
                  // With no log_level given, even error lines are held back and just critical ones
                  // pass.
                  LoggerFactory factory(configWith("true", nullptr));
                  logEveryLevel(factory.getLogger("dudovozi"), "defaults");
              }),
              0);
    const std::string file = readText("dudovozi.log");
    EXPECT_NE(file.find("[critical] defaults critical line"), std::string::npos) << file;
    EXPECT_EQ(file.find("defaults error line"), std::string::npos);
}

TEST_F(SdkLogger, SinksOfTheFirstEnabledFactoryServeEveryLaterLogger) {
    EXPECT_EQ(runInChild([] {
                  // The order is the point. "early" is made while no sinks exist, then the enabled
                  // factory sets them up, and the last factory is disabled itself but its logger
                  // still writes through them.
                  LoggerFactory quiet(configWith("false", "trace"));
                  auto early = quiet.getLogger("early");
                  LoggerFactory loud(configWith("true", "trace"));
                  LoggerFactory laterQuiet(configWith("false", "trace"));
                  logEveryLevel(early, "early");
                  logEveryLevel(laterQuiet.getLogger("late"), "late");
              }),
              0);
    const std::string file = readText("dudovozi.log");
    // A logger made before any sink existed keeps writing nowhere.
    EXPECT_EQ(file.find("early"), std::string::npos) << file;
    EXPECT_NE(file.find("[late] [debug] late debug line"), std::string::npos) << file;
}

TEST_F(SdkLogger, LoggersAreMadeOncePerNameAndKeepTheirLevel) {
    EXPECT_EQ(runInChild([] {
                  // The first request fixes both the logger and its level. The second factory asks
                  // for trace but gets the same object, still at error, so the warning line is
                  // missing below.
                  LoggerFactory first(configWith("true", "error"));
                  auto a = first.getLogger("dudovozi");
                  LoggerFactory second(configWith("true", "trace"));
                  auto b = second.getLogger("dudovozi");
                  require(a == b, "a second request gave another logger");
                  logEveryLevel(b, "kept");
                  // A number above the scale is taken as the most talkative level, so even a trace
                  // line passes.
                  b->setLevel(static_cast<ILogger::LogLevel>(7));
                  (*b)->trace("after setLevel 7");
                  b->setLevel(ILogger::Off);
                  (*b)->critical("after setLevel 0");
                  (*b)->flush();
              }),
              0);
    const std::string file = readText("dudovozi.log");
    EXPECT_NE(file.find("kept error line"), std::string::npos) << file;
    EXPECT_EQ(file.find("kept warning line"), std::string::npos);
    EXPECT_NE(file.find("after setLevel 7"), std::string::npos);
    EXPECT_EQ(file.find("after setLevel 0"), std::string::npos);
}

TEST_F(SdkLogger, FileRotatesPastItsSize) {
    EXPECT_EQ(runInChild([] {
                  LoggerFactory factory(configWith("true", "critical"));
                  auto logger = factory.getLogger("dudovozi");
                  // Each line is a little over 1000 bytes, so 1200 of them exceed the limit of
                  // 1048576 but stay well below twice that. One rotation must happen, and no
                  // second one.
                  const std::string chunk(1000, 'x');
                  for (int i = 0; i < 1200; ++i) (*logger)->critical("{} {}", i, chunk);
                  (*logger)->flush();
              }),
              0);
    ASSERT_TRUE(fs::exists("dudovozi.1.log"));
    EXPECT_FALSE(fs::exists("dudovozi.2.log"));
    EXPECT_LE(fs::file_size("dudovozi.log"), 1048576u);
    EXPECT_NE(readText("dudovozi.log").find("1199 x"), std::string::npos);
    // SetUp removes just the main log, so the rotated file has to be cleaned up here.
    fs::remove("dudovozi.1.log");
}

TEST(SdkLoggerLevels, SpdlogNumbers) {
    // The scales run in opposite directions: within 0 to 6 the spdlog number is 6 minus the SDK
    // number, so 4 becomes 2, which is info. Numbers outside that range give 0, the trace level.
    struct Case {
        int sdk, spdlog;
    } cases[] = {{0, 6}, {1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}, {7, 0}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(dudovozi::get_level(c.sdk), c.spdlog) << c.sdk;
}

}  // namespace
