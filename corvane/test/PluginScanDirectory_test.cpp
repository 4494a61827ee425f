// The plug-in data directory settings: the default fixed at load under the
// user's configuration folder, and the warning each time it is used.
#include "PluginScanDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "CataloguePluginTestSupport.h"

namespace {

using corvane::testing::CatalogueTest;

using PluginScanDirectory = CatalogueTest;

TEST_F(PluginScanDirectory, DefaultIsUnderTheConfigurationFolderAndOnlyItsParentIsCreated) {
  const juce::File config(home.path(".config"));
  EXPECT_FALSE(config.exists());
  const auto dir = computeDefaultPluginScanDir();
  EXPECT_EQ(dir.getFullPathName(), juce::String(home.path(".config/Mixloom/Plugins")));
  EXPECT_TRUE(config.getChildFile("Mixloom").isDirectory());
  EXPECT_FALSE(dir.exists());

  // A linked Mixloom folder is replaced by its target.
  const juce::File elsewhere(home.path("elsewhere"));
  ASSERT_TRUE(elsewhere.createDirectory());
  ASSERT_TRUE(config.getChildFile("Mixloom").deleteRecursively());
  ASSERT_TRUE(elsewhere.createSymbolicLink(config.getChildFile("Mixloom"), true));
  EXPECT_EQ(computeDefaultPluginScanDir(), elsewhere.getChildFile("Plugins"));
}

TEST_F(PluginScanDirectory, UnsetOrEmptiedSettingFallsBackToTheDefaultWithAWarningEachTime) {
  initialize("settings.log");
  defaultPluginScanDir = juce::File(home.path("default"));
  pluginScanDir = juce::File();
  EXPECT_EQ(getPluginScanDir(), defaultPluginScanDir);
  EXPECT_EQ(getPluginScanDir(), defaultPluginScanDir);
  pluginScanDir = juce::File(home.path("chosen"));
  EXPECT_EQ(getPluginScanDir(), pluginScanDir);
  pluginScanDir = juce::File();
  EXPECT_EQ(getPluginScanDir(), defaultPluginScanDir);

  const auto warning = "Using default plugin scan directory: '" + home.path("default") + "'";
  const std::vector<std::pair<std::string, std::string>> expected(3, {"WARN ", warning});
  EXPECT_EQ(logged(), expected);
}

}  // namespace
