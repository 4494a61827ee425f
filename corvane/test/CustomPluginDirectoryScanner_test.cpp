// The directory scanner and its dead-man's-pedal file, with a crash of the
// scan run in a child process.
#include "CustomPluginDirectoryScanner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "CatalogueTestSupport.h"
#include "LogTestSupport.h"

namespace {

using corvane::testing::hexOfFile;
using corvane::testing::makeType;
using corvane::testing::ScriptedFormat;
using corvane::testing::utf16Hex;

// The scanner works on this list and format rather than on copies, so tests can change the
// format's behaviour after construction and inspect the list afterwards.
struct ScannerFixture : ::testing::Test {
  mixloom_test::TempFolder folder;
  juce::File pedal{folder.path(".dead_mans_pedal.txt")};
  ScriptedFormat format{"VST3"};
  juce::CustomKnownPluginList list;

  // Construction already collects the format's files and applies the pedal file's blacklistings,
  // so both must be set up before this call.
  std::unique_ptr<juce::CustomPluginDirectoryScanner> makeScanner(const juce::File& pedalFile) {
    return std::make_unique<juce::CustomPluginDirectoryScanner>(list, format, juce::FileSearchPath(folder.path("")),
                                                                true, pedalFile, false);
  }
};

}  // namespace

TEST_F(ScannerFixture, TakesEntriesFromTheEndAndCountsOnlyRealFailures) {
  format.listed = {"/a.plug", "/b.plug", "/c.plug", "/d.plug"};
  format.results["/a.plug"].add(makeType("VST3", "/a.plug", 1, "A"));
  list.addToBlacklist("/c.plug");
  // b and d yield nothing and are recorded as unreported, which is no
  // failure; d's AudioUnit record does not keep the VST3 scan from it.
  list.unreportedTypes.add({"AudioUnit", "/d.plug", {}, {}});
  auto scanner = makeScanner(pedal);
  // Only looks ahead; the same entry is still the first one scanned.
  EXPECT_EQ(scanner->getNextPluginFileThatWillBeScanned(), "name of /d.plug");

  juce::StringArray order;
  format.duringSearch = [&](const juce::String& file) { order.add(file); };
  juce::String name;
  juce::StringArray names;
  std::vector<float> progress;
  while (scanner->scanNextFile(true, name, nullptr)) {
    names.add(name);
    progress.push_back(scanner->getProgress());
  }
  // The call that handles the last entry returns false, so its name and progress must be collected
  // after the loop.
  names.add(name);
  progress.push_back(scanner->getProgress());

  // The blacklisted c is missing here but present among the names: it uses up a step, a quarter of
  // the progress, without a search.
  EXPECT_EQ(order, juce::StringArray("/d.plug", "/b.plug", "/a.plug"));
  EXPECT_EQ(names, juce::StringArray("name of /d.plug", "name of /c.plug", "name of /b.plug", "name of /a.plug"));
  EXPECT_EQ(progress, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_TRUE(scanner->failedFiles.isEmpty());
  EXPECT_EQ(list.getTypes().size(), 1);
  EXPECT_EQ(list.unreportedTypes.size(), 3);  // the AudioUnit one, d and b under VST3
  EXPECT_FALSE(scanner->scanNextFile(true, name, nullptr));
}

TEST_F(ScannerFixture, FilesThatFindNothingAndAreNotRecordedAreFailures) {
  // A file listed under another format, whose listing needs a rescan, is
  // refused by the list without a search or an unreported entry: a failure.
  format.listed = {"/other.plug"};
  format.needsRescan = true;
  list.addType(makeType("AudioUnit", "/other.plug", 3, "Other"));
  auto scanner = makeScanner(pedal);
  juce::String name;
  // False because this was the only entry, not because it failed; failures are found in
  // failedFiles.
  EXPECT_FALSE(scanner->scanNextFile(true, name, nullptr));
  EXPECT_EQ(format.searches, 0);
  EXPECT_EQ(scanner->failedFiles, juce::StringArray("/other.plug"));
}

TEST_F(ScannerFixture, PedalNamesTheEntryUnderScanAsItsLastLine) {
  // Writes UTF-16 with a byte order mark, the encoding that the byte comparisons below expect.
  ASSERT_TRUE(pedal.replaceWithText("/old.plug", true, true, "\r\n"));
  format.listed = {"/x.plug", "/y.plug"};
  auto scanner = makeScanner(pedal);
  std::vector<std::string> bytesDuringSearch;
  // The entry stands in the file only while its scan runs, so the bytes must be captured from
  // inside the search.
  format.duringSearch = [&](const juce::String&) { bytesDuringSearch.push_back(hexOfFile(pedal.getFullPathName().toStdString())); };
  juce::String name;
  while (scanner->scanNextFile(false, name, nullptr)) {
  }
  const std::string bom = "fffe";
  ASSERT_EQ(bytesDuringSearch.size(), 2u);
  EXPECT_EQ(bytesDuringSearch[0], bom + utf16Hex("/old.plug\r\n/y.plug"));
  EXPECT_EQ(bytesDuringSearch[1], bom + utf16Hex("/old.plug\r\n/x.plug"));
  // Each step removes just its own line, so the line from the earlier run stays.
  EXPECT_EQ(hexOfFile(pedal.getFullPathName().toStdString()), bom + utf16Hex("/old.plug"));
  // An independent decoder reads the same text.
  EXPECT_EQ(corvane::testing::runCommand("iconv -f UTF-16 -t UTF-8 '" + pedal.getFullPathName().toStdString() + "'"),
            "/old.plug");
  EXPECT_EQ(list.getBlacklistedFiles(), juce::StringArray("/old.plug"));
}

TEST_F(ScannerFixture, PedalLeftByAnEarlierRunIsScannedFirstAndBlacklisted) {
  // Lines end in LF, CR LF or CR; blank lines are dropped.
  ASSERT_TRUE(pedal.replaceWithText("/b.plug\n  \r\n/nowhere.plug\r/a.plug\n", true, true, nullptr));
  format.listed = {"/a.plug", "/b.plug", "/c.plug"};
  auto scanner = makeScanner(pedal);
  // Each pedal line that matches a listed file moves that file to the end, where scanning begins:
  // first b, then a, giving c, b, a. The unmatched /nowhere.plug is not added to the scan, yet it
  // is blacklisted.
  EXPECT_EQ(scanner->filesOrIdentifiersToScan, juce::StringArray("/c.plug", "/b.plug", "/a.plug"));
  EXPECT_EQ(list.getBlacklistedFiles(), juce::StringArray("/b.plug", "/nowhere.plug", "/a.plug"));
  juce::String name;
  while (scanner->scanNextFile(true, name, nullptr)) {
  }
  // Only c is searched; the two blacklisted files are passed over and do not count as failures.
  EXPECT_EQ(format.searches, 1);
  EXPECT_TRUE(scanner->failedFiles.isEmpty());
}

TEST_F(ScannerFixture, EmptyPedalPathWritesNothingAndBlacklistsNothing) {
  format.listed = {"/a.plug"};
  auto scanner = makeScanner(juce::File());
  juce::String name;
  EXPECT_FALSE(scanner->scanNextFile(true, name, nullptr));
  EXPECT_EQ(format.searches, 1);
  // The fixture's pedal path was not given to this scanner, so nothing may appear there.
  EXPECT_FALSE(pedal.exists());
  EXPECT_TRUE(list.getBlacklistedFiles().isEmpty());
}

TEST_F(ScannerFixture, EmptyScanListEndsAtOnceAndSkippingSetsProgressBeforeTheStep) {
  {
    auto scanner = makeScanner(pedal);
    juce::String name;
    EXPECT_FALSE(scanner->scanNextFile(true, name, nullptr));
    EXPECT_EQ(format.searches, 0);
    // With nothing to scan the progress is complete, instead of a division by zero entries.
    EXPECT_EQ(scanner->getProgress(), 1.0f);
    EXPECT_EQ(scanner->getNextPluginFileThatWillBeScanned(), "name of ");
  }
  format.listed = {"/a.plug", "/b.plug"};
  auto scanner = makeScanner(pedal);
  EXPECT_TRUE(scanner->skipNextFile());
  // Skipping reports the share done before the step: 0 of 2 here, then 1 of 2. A scan step counts
  // itself as done.
  EXPECT_EQ(scanner->getProgress(), 0.0f);
  EXPECT_FALSE(scanner->skipNextFile());
  EXPECT_EQ(scanner->getProgress(), 0.5f);
  EXPECT_EQ(format.searches, 0);
}

TEST_F(ScannerFixture, SearchPathLosesRedundantFoldersAndCallbackReachesTheList) {
  juce::FileSearchPath path;
  path.add(juce::File(folder.path("")));
  path.add(juce::File(folder.path("inner")));
  format.listed = {"/a.plug"};
  format.results["/a.plug"].add(makeType("VST3", "/a.plug", 1, "A"));
  juce::CustomPluginDirectoryScanner scanner(list, format, path, true, pedal, false);
  // The inner folder lies within the first one, so only one path reaches the format.
  EXPECT_EQ(format.lastSearchPath.getNumPaths(), 1);
  juce::StringArray seen;
  juce::String name;
  scanner.scanNextFile(true, name, [&](const juce::PluginDescription& d) { seen.add(d.name); });
  EXPECT_EQ(seen, juce::StringArray("A"));
}

TEST_F(ScannerFixture, ExceptionInTheScanLeavesTheEntryInThePedal) {
  format.listed = {"/t.plug"};
  format.duringSearch = [](const juce::String&) { throw std::runtime_error("bad plug-in"); };
  auto scanner = makeScanner(pedal);
  juce::String name;
  EXPECT_THROW(scanner->scanNextFile(true, name, nullptr), std::runtime_error);
  // Destroying the scanner first shows that its destructor does not remove the pedal line either.
  scanner.reset();
  juce::CustomKnownPluginList next;
  juce::CustomPluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal(next, pedal);
  EXPECT_EQ(next.getBlacklistedFiles(), juce::StringArray("/t.plug"));
}

TEST_F(ScannerFixture, CrashDuringTheScanBlacklistsThePluginInTheNextScan) {
  format.listed = {"/good.plug", "/crash.plug"};
  format.results["/good.plug"].add(makeType("VST3", "/good.plug", 1, "Good"));
  // Entries are taken from the end, so crash.plug comes first and the child dies before it reaches
  // good.plug.
  format.duringSearch = [](const juce::String& file) {
    if (file == "/crash.plug") std::abort();
  };
  EXPECT_DEATH(
      {
        auto scanner = makeScanner(pedal);
        juce::String name;
        while (scanner->scanNextFile(true, name, nullptr)) {
        }
      },
      "");
  // The child's changes to the list and the format die with it, but the pedal file is on disk and
  // carries the name over to this process.
  EXPECT_EQ(hexOfFile(pedal.getFullPathName().toStdString()), "fffe" + utf16Hex("/crash.plug"));

  format.searches = 0;
  // The abort hook is still installed. The test survives only because construction blacklists
  // crash.plug from the pedal, so it is not searched.
  auto scanner = makeScanner(pedal);
  EXPECT_EQ(list.getBlacklistedFiles(), juce::StringArray("/crash.plug"));
  juce::String name;
  while (scanner->scanNextFile(true, name, nullptr)) {
  }
  EXPECT_EQ(format.searches, 1);  // only the good one
  EXPECT_EQ(list.getTypes().size(), 1);
  EXPECT_TRUE(scanner->failedFiles.isEmpty());
  // The step that passes over crash.plug also takes its line out, leaving just the byte order
  // mark.
  EXPECT_EQ(hexOfFile(pedal.getFullPathName().toStdString()), "fffe");
}
