// The engine's plug-in window operations on an X server of their own: at most
// one lane's windows stay open, and a lane hidden for another comes back.
#include <gtest/gtest.h>

#include "CorvaneEngine.h"
#include "LogTestSupport.h"
#include "PluginTestSupport.h"

namespace {

using mixloom::LogLevel;
using mixloom::testing::describeTestPlugin;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::singleLineEntries;

class EngineWindows : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("windows.log", LogLevel::INFO);
  }
  void TearDown() override {
    engine.reset();
    LoggerFileTest::TearDown();
  }
  PluginInstanceId load(size_t lane) {
    const auto result = engine->loadPlugin(lane, describeTestPlugin("Mixloom Test Gain"), std::nullopt);
    EXPECT_EQ(result.errorMessage, "");
    return result.pluginId.value_or(juce::Uuid::null());
  }
  PluginVisibility visibility(size_t lane, const PluginInstanceId& id) {
    return engine->getPluginGuiVisibility(lane, id).visibility;
  }
  std::unique_ptr<CorvaneEngine> engine = std::make_unique<CorvaneEngine>();
};

TEST_F(EngineWindows, ShowingALanesWindowHidesTheOthersRestorably) {
  const auto first = load(0);
  const auto second = load(1);
  ASSERT_EQ(engine->setPluginGuiVisibility(0, first, PluginVisibility::shown).errorMessage, "");
  EXPECT_EQ(visibility(0, first), PluginVisibility::shown);

  ASSERT_EQ(engine->setPluginGuiVisibility(1, second, PluginVisibility::shown).errorMessage, "");
  EXPECT_EQ(visibility(0, first), PluginVisibility::hiddenByHideAll);
  EXPECT_EQ(visibility(1, second), PluginVisibility::shown);

  engine->restorePluginGuiVisibility(0);
  EXPECT_EQ(visibility(0, first), PluginVisibility::shown);
  EXPECT_EQ(visibility(1, second), PluginVisibility::hiddenByHideAll);

  const auto toggled = engine->togglePluginGuiVisibility(1, second);
  EXPECT_EQ(toggled.errorMessage, "");
  EXPECT_EQ(visibility(0, first), PluginVisibility::hiddenByHideAll);

  engine->hideAllPluginGuis();
  for (const auto& [lane, id] : {std::pair<size_t, PluginInstanceId>{0, first}, {1, second}})
    EXPECT_NE(visibility(lane, id), PluginVisibility::shown) << lane;
}

// Window operations within one millisecond are reported, and each still runs.
TEST_F(EngineWindows, RapidChangesAreLoggedAndStillApplied) {
  const auto id = load(0);
  int calls = 0;
  int rapid = 0;
  const auto rapidLines = [this] {
    int count = 0;
    for (const auto& line : singleLineEntries(logPath))
      if (line.text == "Rapid visibility changes detected!!") ++count;
    return count;
  };
  // Two calls land in the same millisecond within a few tries on any machine.
  while (rapid == 0 && calls < 2000) {
    engine->hideAllPluginGuis();
    ++calls;
    rapid = rapidLines();
  }
  EXPECT_GT(rapid, 0);
  EXPECT_LT(rapid, calls);
  const auto before = visibility(0, id);
  engine->togglePluginGuiVisibility(0, id);
  EXPECT_NE(visibility(0, id), before);
}

}  // namespace
