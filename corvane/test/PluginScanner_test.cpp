// Full scans of both formats: the VST3 test bundles (the crashing one in a
// child process), the "AudioUnit" test format's name rules, the progress
// reports and the clean-up of the list before a scan.
#include "PluginScanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <tuple>

#include "CataloguePluginTestSupport.h"
#include "CatalogueTestSupport.h"

namespace {

using corvane::testing::CatalogueTest;
using corvane::testing::hasText;
using corvane::testing::hexOfFile;
using corvane::testing::makeType;
using corvane::testing::pathOf;
using corvane::testing::utf16Hex;
using corvane::testing::xpath;

using Report = std::tuple<juce::String, juce::String, int, int, juce::String>;

class FullScan : public CatalogueTest {
 protected:
  std::vector<Report> reports;
  bool finished = false;

  void scan(bool clear, const juce::Array<juce::File>& directories) {
    PluginScanner scanner;
    scanner.onProgress = [this](const juce::String& format, const juce::String& name, int index, int total,
                                const juce::String& typeName) {
      reports.emplace_back(format, name, index, total, typeName);
    };
    scanner.onFinished = [this] { finished = true; };
    scanner.startScan(dataDir, directories, clear);
  }
};

TEST_F(FullScan, PluginThatCrashesTheScanIsBlacklistedAndNeverLoadedAgain) {
  const auto gain = installBundle("Mixloom Test Gain", plugins);
  const auto crash = installBundle("Mixloom Test Crash", plugins);
  const auto pedal = dataDir.getChildFile(".dead_mans_pedal.txt");
  CORVANE_EXPECT_SEGV(
      {
        scan(false, {plugins});
        ::_exit(0);
      });
  // The pedal file names the plug-in whose scan never returned.
  EXPECT_EQ(hexOfFile(pathOf(pedal)), "fffe" + utf16Hex(pathOf(crash)));

  initialize("rescan.log", mixloom::LogLevel::DEBUG);
  scan(false, {plugins});
  EXPECT_TRUE(finished);
  EXPECT_FALSE(pedal.exists());
  PluginList list(dataDir);
  EXPECT_EQ(list.knownPlugins.getBlacklistedFiles(), juce::StringArray(crash.getFullPathName()));
  const auto types = list.knownPlugins.getTypes();
  ASSERT_EQ(types.size(), 1);
  EXPECT_EQ(types[0].fileOrIdentifier, gain.getFullPathName());
  EXPECT_EQ(types[0].version, "1.0.0");

  const auto file = pathOf(list.pluginListFile);
  EXPECT_EQ(xpath(file, "count(/KNOWNPLUGINS/PLUGIN)"), "1");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN/@name)"), "Mixloom Test Gain");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN/@manufacturer)"), "Mixloom Test");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/BLACKLISTED/@id)"), pathOf(crash));
  const auto lines = logged();
  EXPECT_FALSE(hasText(lines, "Scan started for: " + pathOf(crash)));
  EXPECT_TRUE(hasText(lines, "Failed files: []"));
}

TEST_F(FullScan, ProgressIsReportedBeforeEachFileAndForEachVst3TypeFound) {
  const auto gain = installBundle("Mixloom Test Gain", plugins);
  const auto loop = installBundle("Loopcloud", plugins);
  scan(false, {plugins});
  ASSERT_EQ(reports.size(), 5u);
  // The files are taken from the end of the scanner's list, whose order is
  // the folder's; the first one is whichever the report before it names.
  const auto first = std::get<1>(reports[0]);
  const auto second = first == gain.getFullPathName() ? loop.getFullPathName() : gain.getFullPathName();
  const auto firstType = first == gain.getFullPathName() ? "Mixloom Test Gain" : "Loopcloud";
  const auto secondType = first == gain.getFullPathName() ? "Loopcloud" : "Mixloom Test Gain";
  const std::vector<Report> expected = {
      {"VST3", first, 0, 2, ""},       {"VST3", first, 0, 2, firstType}, {"VST3", second, 0, 2, ""},
      {"VST3", second, 1, 2, secondType}, {"AudioUnit", "", 0, 0, ""},
  };
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(finished);

  // Loopcloud is scanned and kept; only the host's listing leaves it out.
  PluginList list(dataDir);
  EXPECT_EQ(list.getPlugins({}).size(), 2);
  const auto listed = list.getPlugins(list.getLoopCloudPluginFilter());
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].name, "Mixloom Test Gain");
}

TEST_F(FullScan, EachFormatReportsOnceEvenWithNothingToScan) {
  initialize("nothing.log");
  scan(false, {});
  const std::vector<Report> expected = {{"VST3", "", 0, 0, ""}, {"AudioUnit", "", 0, 0, ""}};
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dataDir.getChildFile(".dead_mans_pedal.txt").exists());
  const auto lines = logged();
  int failedLines = 0;
  for (const auto& line : lines) failedLines += line.second == "Failed files: []";
  EXPECT_EQ(failedLines, 2);
  EXPECT_TRUE(hasText(lines, "Files to scan: []"));
  EXPECT_TRUE(hasText(lines, "Scanner: plugin list configured"));
  EXPECT_TRUE(hasText(lines, "Scanner: plugin list scanned"));
}

TEST_F(FullScan, AudioUnitNamesThatAreNeverScannedAreSkippedInEachForm) {
  initialize("names.log");
  const juce::File units(home.path("units"));
  // The test format names each folder's plug-in by the folder's name without
  // its last extension.
  const char* folders[] = {"FL Studio.component",          "fl studio.component",
                           "Mixed FL Studio.component.component", "Mixed fl studio.component.component",
                           "Echo.component"};
  for (const auto* folder : folders) ASSERT_TRUE(units.getChildFile(folder).createDirectory());
  scan(false, {units});

  PluginList list(dataDir);
  juce::StringArray scanned;
  for (const auto& type : list.knownPlugins.getTypes()) scanned.add(type.fileOrIdentifier);
  scanned.sort(false);
  EXPECT_EQ(scanned, juce::StringArray("AudioUnit:Echo", "AudioUnit:Mixed fl studio.component"));

  const auto lines = logged();
  for (const char* skipped : {"FL Studio", "fl studio", "Mixed FL Studio.component"}) {
    EXPECT_TRUE(hasText(lines, std::string("Skipping FL Studio plugin: ") + skipped)) << skipped;
    EXPECT_TRUE(hasText(lines, std::string("Skipping blacklisted plugin: ") + skipped)) << skipped;
  }
  // Audio Units report before each file only, and never name a skipped
  // one; a report after the last scanned file names nothing when only
  // skipped entries were left.
  juce::StringArray reported;
  for (const auto& report : reports) {
    if (std::get<0>(report) != "AudioUnit") continue;
    EXPECT_EQ(std::get<3>(report), 5);
    EXPECT_TRUE(std::get<4>(report).isEmpty());
    if (std::get<1>(report).isNotEmpty()) reported.add(std::get<1>(report));
  }
  reported.sort(false);
  EXPECT_EQ(reported, juce::StringArray("Echo", "Mixed fl studio.component"));
}

TEST_F(FullScan, ListedAndVanishedEntriesGoFirstAndClearEmptiesTheBlacklist) {
  const auto gain = installBundle("Mixloom Test Gain", plugins);
  {
    PluginList list(dataDir);
    list.listPluginsWithoutOpening({plugins});
    list.knownPlugins.addType(makeType("VST3", home.path("gone/Gone.vst3"), 5, "Gone"));
    list.knownPlugins.addType(makeType("AudioUnit", "AudioUnit:Kept", 6, "Kept"));
    list.knownPlugins.addToBlacklist("/p/Blocked.vst3");
    list.savePluginList();
  }
  initialize("cleanup.log", mixloom::LogLevel::DEBUG);
  scan(false, {plugins});
  {
    PluginList list(dataDir);
    juce::StringArray kept;
    for (const auto& type : list.knownPlugins.getTypes()) kept.add(type.fileOrIdentifier + " " + type.version);
    // Saved sorted by format, read back in reverse.
    EXPECT_EQ(kept.joinIntoString("|"), gain.getFullPathName() + " 1.0.0|AudioUnit:Kept 1.0");
    EXPECT_EQ(list.knownPlugins.getBlacklistedFiles(), juce::StringArray("/p/Blocked.vst3"));
  }
  auto lines = logged();
  EXPECT_TRUE(hasText(lines, "Removing outdated plugin listing to prevent duplicates: " + pathOf(gain)));
  EXPECT_TRUE(hasText(lines, "Removing " + home.path("gone/Gone.vst3") + " from list as it no longer exists"));
  EXPECT_TRUE(hasText(lines, "Scan started for: " + pathOf(gain)));

  // Without clear an up-to-date entry is not loaded again; with it, it is,
  // and the blacklist is gone.
  initialize("again.log", mixloom::LogLevel::DEBUG);
  scan(false, {plugins});
  EXPECT_FALSE(hasText(logged(), "Scan started for: " + pathOf(gain)));
  initialize("clear.log", mixloom::LogLevel::DEBUG);
  scan(true, {plugins});
  lines = logged();
  EXPECT_TRUE(hasText(lines, "Scan started for: " + pathOf(gain)));
  EXPECT_TRUE(hasText(lines, "Scanner: plugin list cleared"));
  PluginList list(dataDir);
  EXPECT_TRUE(list.knownPlugins.getBlacklistedFiles().isEmpty());
  EXPECT_EQ(list.knownPlugins.getTypes().size(), 1);
}

}  // namespace
