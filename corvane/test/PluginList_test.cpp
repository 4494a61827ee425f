// The plug-in list service on copies of the VST3 test bundles and on the
// "AudioUnit" test format: listing, the list file and its failures, the
// reads and the completion of one listed VST3 entry, with its crash guard.
#include "PluginList.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <tuple>

#include "CataloguePluginTestSupport.h"
#include "CatalogueTestSupport.h"
#include "CustomPluginDirectoryScanner.h"

namespace {

using corvane::testing::CatalogueTest;
using corvane::testing::hasText;
using corvane::testing::hexOfFile;
using corvane::testing::makeType;
using corvane::testing::pathOf;
using corvane::testing::runCommand;
using corvane::testing::utf16Hex;
using corvane::testing::xpath;

juce::StringArray namesOf(const juce::Array<juce::PluginDescription>& plugins) {
  juce::StringArray names;
  for (const auto& plugin : plugins) names.add(plugin.name);
  return names;
}

juce::StringArray childNames(const juce::File& folder) {
  juce::StringArray names;
  for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFilesAndDirectories))
    names.add(entry.getFile().getFileName());
  names.sort(false);
  return names;
}

bool xmllintAccepts(const juce::File& file) {
  return runCommand(std::string(CORVANE_XMLLINT) + " --noout '" + pathOf(file) + "' 2>&1 && echo ok") == "ok\n";
}

using PluginListing = CatalogueTest;

TEST_F(PluginListing, EntersEveryBundleByItsFileNameAndLoadsNone) {
  initialize("listing.log", mixloom::LogLevel::DEBUG);
  const auto gain = installBundle("Mixloom Test Gain", plugins);
  // Loading this one takes the process down; listing must not.
  const auto crash = installBundle("Mixloom Test Crash", plugins);
  const auto nested = plugins.getChildFile("nested");
  const auto loop = installBundle("Loopcloud", nested, "LOOPCLOUD Sampler");
  const auto echo = plugins.getChildFile("Echo.component");
  ASSERT_TRUE(echo.createDirectory());
  ASSERT_TRUE(plugins.getChildFile("Upper.VST3").createDirectory());
  ASSERT_TRUE(plugins.getChildFile("readme.txt").replaceWithText("not a plug-in"));

  PluginList list(dataDir);
  list.knownPlugins.addType(makeType("VST3", "/gone/Old.vst3", 9, "Old"));
  list.knownPlugins.addToBlacklist("/bad/Bad.vst3");
  std::vector<std::tuple<juce::String, juce::String, int, int>> reports;
  list.scanProgressCallback = [&](const juce::String& format, const juce::String& name, int index, int total,
                                  const juce::PluginDescription& entry) {
    EXPECT_EQ(entry.name, name);
    reports.emplace_back(format, name, index, total);
  };
  // The nested folder is searched twice: once alone and once inside its parent.
  list.listPluginsWithoutOpening({plugins, nested});
  list.savePluginList();

  const auto all = list.getPlugins({});
  EXPECT_EQ(namesOf(all),
            juce::StringArray("Echo", "LOOPCLOUD Sampler", "Mixloom Test Crash", "Mixloom Test Gain"));
  EXPECT_EQ(list.knownPlugins.getBlacklistedFiles(), juce::StringArray("/bad/Bad.vst3"));
  const auto& echoEntry = all.getReference(0);
  EXPECT_EQ(echoEntry.pluginFormatName, "AudioUnit");
  EXPECT_EQ(echoEntry.fileOrIdentifier, echo.getFullPathName());
  const auto& gainEntry = all.getReference(3);
  EXPECT_EQ(gainEntry.pluginFormatName, "VST3");
  EXPECT_EQ(gainEntry.fileOrIdentifier, gain.getFullPathName());
  EXPECT_EQ(gainEntry.numInputChannels, 2);
  EXPECT_EQ(gainEntry.numOutputChannels, 2);
  EXPECT_TRUE(gainEntry.version.isEmpty());
  EXPECT_TRUE(gainEntry.descriptiveName.isEmpty());
  EXPECT_TRUE(gainEntry.manufacturerName.isEmpty());
  EXPECT_EQ(gainEntry.uniqueId, 0);
  EXPECT_EQ(gainEntry.lastFileModTime.toMilliseconds(), 0);

  // Loopcloud is hidden from the host's listing only.
  EXPECT_EQ(namesOf(list.getPlugins(list.getLoopCloudPluginFilter())),
            juce::StringArray("Echo", "Mixloom Test Crash", "Mixloom Test Gain"));

  std::multiset<juce::String> reportedNames;
  for (const auto& [format, name, index, total] : reports) {
    reportedNames.insert(format + ":" + name);
    EXPECT_LT(index, total);
  }
  EXPECT_EQ(reportedNames, (std::multiset<juce::String>{"VST3:Mixloom Test Gain", "VST3:Mixloom Test Crash",
                                                        "VST3:LOOPCLOUD Sampler", "VST3:LOOPCLOUD Sampler",
                                                        "AudioUnit:Echo"}));

  const auto lines = logged();
  EXPECT_TRUE(hasText(lines, "Added VST3; " + pathOf(gain)));
  EXPECT_TRUE(hasText(lines, "Added AudioUnit; " + pathOf(echo)));
  EXPECT_TRUE(hasText(lines, "Skipped VST3; " + pathOf(loop) + ", it has been added already"));
  EXPECT_TRUE(hasText(lines, "Plugin listing starting"));
  EXPECT_TRUE(hasText(lines, "Plugin listing done"));

  const auto file = pathOf(list.pluginListFile);
  EXPECT_EQ(xpath(file, "count(/KNOWNPLUGINS/PLUGIN)"), "4");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[1]/@format)"), "AudioUnit");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[4]/@name)"), "Mixloom Test Gain");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[4]/@file)"), pathOf(gain));
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[4]/@uniqueId)"), "0");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[4]/@numInputs)"), "2");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/BLACKLISTED/@id)"), "/bad/Bad.vst3");
}

TEST_F(PluginListing, LinkBackUpTheTreeIsFollowedOnce) {
  // From inner, "up" leads to the folder that holds inner again.
  const auto inner = plugins.getChildFile("inner");
  ASSERT_TRUE(inner.getChildFile("Only.vst3").createDirectory());
  ASSERT_TRUE(plugins.createSymbolicLink(inner.getChildFile("up"), true));
  PluginList list(dataDir);
  list.listPluginsWithoutOpening({inner});
  const auto listed = list.getPlugins({});
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].fileOrIdentifier, inner.getChildFile("Only.vst3").getFullPathName());
}

TEST_F(PluginListing, SearchPathIsTheFormatDefaultsTheFixedFoldersThenTheCallers) {
  initialize("path.log");
  PluginList list(dataDir);
  const juce::File homeVst3(home.path(".vst3"));
  const juce::String fixed =
      ";/Library/Audio/Plug-Ins/Components;/Library/Audio/Plug-Ins/VST3;" + juce::String(home.path("Library/Audio/Plug-Ins/Components")) +
      ";" + juce::String(home.path("Library/Audio/Plug-Ins/VST3"));

  setenv(PluginList::systemFoldersVariable, "/opt/one:not/absolute:/opt/two", 1);
  juce::Array<juce::File> directories{plugins, homeVst3};
  const auto vst3Path = list.getFileSearchPath(list.vst3Format, directories);
  // The fixed folders go after the caller's, which lose the one the
  // defaults hold already.
  EXPECT_EQ(vst3Path.toString(), homeVst3.getFullPathName() + ";/opt/one;/opt/two;" + pathOf(plugins) + fixed);
  EXPECT_EQ(directories.size(), 6);

  juce::Array<juce::File> none;
  EXPECT_EQ(list.getFileSearchPath(list.audioUnitFormat, none).toString(), fixed.substring(1));

  unsetenv(PluginList::systemFoldersVariable);
  none.clear();
  const auto machinePath = list.getFileSearchPath(list.vst3Format, none);
  EXPECT_EQ(machinePath.toString(), homeVst3.getFullPathName() + ";/usr/lib/vst3;/usr/local/lib/vst3" + fixed);

  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"INFO ", "Scanning plugins in: " + vst3Path.toString().toStdString()}));
}

using PluginListFile = CatalogueTest;

TEST_F(PluginListFile, IsAWholeDocumentWithCrLfLineEndsAndReadsBack) {
  initialize("file.log");
  {
    PluginList list(dataDir);
    list.knownPlugins.addType(makeType("VST3", "/p/B.vst3", 2, "B"));
    list.knownPlugins.addType(makeType("AudioUnit", "AudioUnit:A", 1, "A"));
    list.knownPlugins.unreportedTypes.add({"VST3", "/p/Empty.vst3", juce::Time(0x10), juce::Time(0x20)});
    list.knownPlugins.addToBlacklist("/p/Crash.vst3");
    list.savePluginList();
  }
  const auto listFile = dataDir.getChildFile("pluginlist.xml");
  EXPECT_EQ(childNames(dataDir), juce::StringArray("pluginlist.xml"));  // no temporary file left beside it
  EXPECT_TRUE(xmllintAccepts(listFile));
  juce::MemoryBlock bytes;
  ASSERT_TRUE(listFile.loadFileAsData(bytes));
  const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
  int lineEnds = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    ++lineEnds;
  }
  EXPECT_GT(lineEnds, 4);

  const auto file = pathOf(listFile);
  EXPECT_EQ(xpath(file, "name(/KNOWNPLUGINS/*[1])"), "PLUGIN_WITHOUT_TYPES");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES/@fileTime)"), "10");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[1]/@name)"), "A");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[2]/@name)"), "B");
  EXPECT_EQ(xpath(file, "name(/KNOWNPLUGINS/*[last()])"), "BLACKLISTED");

  PluginList reopened(dataDir);
  EXPECT_TRUE(hasText(logged(), "Restoring plugin list from '" + file + "'"));
  // Types read back in reverse, then the file-only entry of the empty bundle.
  const auto plugins = reopened.getPlugins({});
  EXPECT_EQ(namesOf(plugins), juce::StringArray("B", "A", "Empty"));
  EXPECT_EQ(plugins[2].fileOrIdentifier, "/p/Empty.vst3");
  EXPECT_EQ(plugins[2].descriptiveName, "Empty");
  EXPECT_EQ(plugins[2].lastFileModTime.toMilliseconds(), 0x10);
  EXPECT_EQ(plugins[2].numInputChannels, 0);
  EXPECT_EQ(reopened.knownPlugins.getBlacklistedFiles(), juce::StringArray("/p/Crash.vst3"));
}

TEST_F(PluginListFile, DamagedFileOpensEmptyWithoutAWordAndIsReplacedWhole) {
  std::string whole;
  {
    PluginList list(dataDir);
    for (int i = 0; i < 20; ++i) list.knownPlugins.addType(makeType("VST3", "/p/" + juce::String(i) + ".vst3", i + 1, "P"));
    list.knownPlugins.addToBlacklist("/p/x.vst3");
    list.savePluginList();
    whole = list.pluginListFile.loadFileAsString().toStdString();
  }
  const std::pair<const char*, std::string> damaged[] = {
      {"cut in the middle of an element", whole.substr(0, whole.size() / 2)},
      {"cut just before the closing tag", whole.substr(0, whole.find("</KNOWNPLUGINS>"))},
      {"empty", ""},
      {"binary noise", std::string("\x00\xff\xfe\x01<\x80\x81", 7)},
      {"unmatched tags", "<KNOWNPLUGINS><PLUGIN name=\"a\"></KNOWNPLUGINS>"},
  };
  const auto listFile = dataDir.getChildFile("pluginlist.xml");
  for (const auto& [label, content] : damaged) {
    SCOPED_TRACE(label);
    initialize("damaged.log");
    ASSERT_TRUE(listFile.replaceWithData(content.data(), content.size()));
    // A child first, so a reader that crashes on the bytes shows as a crash.
    EXPECT_EXIT(
        {
          PluginList list(dataDir);
          ::_exit(list.getPlugins({}).isEmpty() && list.knownPlugins.getBlacklistedFiles().isEmpty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    PluginList list(dataDir);
    EXPECT_TRUE(list.getPlugins({}).isEmpty());
    EXPECT_TRUE(list.knownPlugins.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE(logged().empty());
    list.knownPlugins.addToBlacklist("/p/y.vst3");
    list.savePluginList();
    EXPECT_TRUE(xmllintAccepts(listFile));
    EXPECT_EQ(xpath(pathOf(listFile), "string(/KNOWNPLUGINS/BLACKLISTED/@id)"), "/p/y.vst3");
  }
}

TEST_F(PluginListFile, FailedWriteLeavesTheOldFileAsItWas) {
  {
    PluginList list(dataDir);
    list.knownPlugins.addToBlacklist("/p/old.vst3");
    list.savePluginList();
  }
  const auto listFile = dataDir.getChildFile("pluginlist.xml");
  const auto before = hexOfFile(pathOf(listFile));
  ASSERT_FALSE(before.empty());
  // The child logs to a folder every user may write to.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const juce::File logs(home.path("logs"));
  ASSERT_TRUE(logs.createDirectory());
  ASSERT_EQ(::chmod(pathOf(logs).c_str(), 0777), 0);
  const auto childLog = home.path("logs/child.log");
  const std::string failure = "Failed to save plugin list state to '" + pathOf(listFile) + "'";

  const std::pair<const char*, std::function<void()>> restrictions[] = {
      {"read-only folder",
       [&] {
         // Root writes anywhere; the folder is read-only to another user.
         if (::geteuid() == 0) {
           if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(5);
         } else if (::chmod(pathOf(dataDir).c_str(), 0555) != 0) {
           ::_exit(5);
         }
       }},
      {"write cut short",
       [&] {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{2048, 2048};
         if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
       }},
  };
  for (const auto& [label, restrict] : restrictions) {
    SCOPED_TRACE(label);
    EXPECT_EXIT(
        {
          mixloom::testing::theLogger().Initialize(childLog, mixloom::LogLevel::INFO, 250, false, true);
          restrict();
          PluginList list(dataDir);
          for (int i = 0; i < 40; ++i)
            list.knownPlugins.addType(makeType("VST3", "/p/" + juce::String(i) + ".vst3", i + 1, "New"));
          list.savePluginList();
          bool reported = false;
          for (const auto& line : mixloom::testing::readLines(childLog))
            if (line.find(failure) != std::string::npos) reported = true;
          ::_exit(reported ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(pathOf(dataDir).c_str(), 0755);
    EXPECT_EQ(hexOfFile(pathOf(listFile)), before);
    EXPECT_EQ(childNames(dataDir), juce::StringArray("pluginlist.xml"));
  }
}

TEST_F(PluginListFile, DirectoryThatCannotBeMadeIsReportedAndTheListStaysInMemory) {
  initialize("dir.log");
  const juce::File blocker(home.path("blocker"));
  ASSERT_TRUE(blocker.replaceWithText("a file where a folder should go"));
  const auto dir = blocker.getChildFile("data");
  PluginList list(dir);
  list.knownPlugins.addToBlacklist("/p/x.vst3");
  list.savePluginList();
  EXPECT_EQ(list.knownPlugins.getBlacklistedFiles(), juce::StringArray("/p/x.vst3"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ERROR", "Failed to create plugin list directory: " + pathOf(dir)},
      {"ERROR", "Failed to save plugin list state to '" + pathOf(dir.getChildFile("pluginlist.xml")) + "'"},
  };
  EXPECT_EQ(logged(), expected);
}

using PluginListReads = CatalogueTest;

TEST_F(PluginListReads, FindPluginWithNameGoesByListOrderFormatAndFilter) {
  const auto gain = installBundle("Mixloom Test Gain", plugins, "Shared");
  PluginList list(dataDir);
  auto vst3 = makeType("VST3", gain.getFullPathName(), 1, "Renamed by maker");
  auto unit = makeType("AudioUnit", "AudioUnit:Shared", 2, "Shared");
  list.knownPlugins.addType(vst3);
  list.knownPlugins.addType(unit);  // now first in the list
  list.knownPlugins.unreportedTypes.add({"VST3", "/p/Lonely.vst3", {}, {}});
  list.knownPlugins.unreportedTypes.add({"AudioUnit", "AudioUnit:Hidden", {}, {}});

  auto found = [&](const juce::String& name, const juce::StringArray& formats, const PluginList::Filter& filter) {
    const auto plugin = list.findPluginWithName(name, formats, filter);
    return plugin ? plugin->pluginFormatName + " " + plugin->fileOrIdentifier : juce::String("none");
  };
  const auto rejectUnits = [](const juce::PluginDescription& d) { return d.pluginFormatName != "AudioUnit"; };
  const auto rejectAll = [](const juce::PluginDescription&) { return false; };
  // The VST3 entry matches by its bundle's file name, the other by its name.
  EXPECT_EQ(found("Shared", {"VST3", "AudioUnit"}, {}), "AudioUnit AudioUnit:Shared");
  EXPECT_EQ(found("Shared", {"AudioUnit", "VST3"}, {}), "AudioUnit AudioUnit:Shared");
  EXPECT_EQ(found("Shared", {"VST3"}, {}), "VST3 " + gain.getFullPathName());
  EXPECT_EQ(found("Shared", {"VST3", "AudioUnit"}, rejectUnits), "VST3 " + gain.getFullPathName());
  EXPECT_EQ(found("shared", {"VST3", "AudioUnit"}, {}), "none");
  EXPECT_EQ(found("Shared", {"vst3"}, {}), "none");
  EXPECT_EQ(found("Lonely", {"VST3"}, {}), "VST3 /p/Lonely.vst3");
  EXPECT_EQ(found("Hidden", {"AudioUnit"}, {}), "none");

  // A filter never hides the file-only entries.
  EXPECT_EQ(namesOf(list.getPlugins(rejectAll)), juce::StringArray("Lonely"));
}

TEST(PluginListNames, NeverScannedNamesComeInThreeForms) {
  const mixloom_test::TempFolder scratch;
  PluginList list(juce::File(scratch.path("data")));
  const std::pair<const char*, bool> cases[] = {
      {"AudioUnit:Synths/aumu,BNDL,FLAU", true},
      {"audiounit:Synths/aumu,BNDL,FLAU", false},
      {"AudioUnit:Synths/aumu,BNDL,FLAUx", false},
      {"/Library/Audio/Plug-Ins/Components/FL Studio.component", true},
      {"FL Studio.component", true},
      {"fl studio.component", false},
      {"FL Studio.component/Contents", false},
      {"FL Studio", true},
      {"fl STUDIO", true},
      {"FL Studio 2", false},
      {"", false},
  };
  for (const auto& [name, never] : cases) EXPECT_EQ(list.isBlacklistedPlugin(name), never) << name;
}

TEST(PluginListNames, LoopcloudFilterLooksAtTheLastPartOfTheName) {
  const mixloom_test::TempFolder scratch;
  PluginList list(juce::File(scratch.path("data")));
  const auto filter = list.getLoopCloudPluginFilter();
  const std::pair<const char*, bool> cases[] = {
      {"Loopcloud", false},       {"LOOPCLOUD Sampler", false}, {"Maker/loopcloud", false},
      {"Loopcloud/Other", true},  {"My Loopcloud", true},      {"Loop cloud", true},
      {"", true},
  };
  for (const auto& [name, accepted] : cases) {
    juce::PluginDescription d;
    d.name = name;
    EXPECT_EQ(filter(d), accepted) << name;
  }
}

using SingleScan = CatalogueTest;

TEST_F(SingleScan, ListedVst3EntryIsCompletedBeforeLoadingOthersAreLeftAlone) {
  initialize("single.log");
  const auto gain = installBundle("Mixloom Test Gain", plugins);
  const auto unit = plugins.getChildFile("Echo.component");
  ASSERT_TRUE(unit.createDirectory());
  {
    PluginList list(dataDir);
    list.listPluginsWithoutOpening({plugins});
    list.savePluginList();
  }
  PluginList list(dataDir);
  auto entry = list.findPluginWithName("Mixloom Test Gain", {"VST3"}, {});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->uniqueId, 0);
  EXPECT_TRUE(list.scanSinglePluginIfNecessary(*entry, "VST3"));
  EXPECT_NE(entry->uniqueId, 0);
  EXPECT_EQ(entry->name, "Mixloom Test Gain");
  EXPECT_EQ(entry->version, "1.0.0");
  EXPECT_EQ(entry->manufacturerName, "Mixloom Test");
  EXPECT_EQ(entry->fileOrIdentifier, gain.getFullPathName());
  EXPECT_FALSE(list.getDeadMansPedalFile().exists());

  // The list file now holds the scanned type instead of the listed one.
  const auto file = pathOf(list.pluginListFile);
  EXPECT_EQ(xpath(file, "count(/KNOWNPLUGINS/PLUGIN[@format=\"VST3\"])"), "1");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[@format=\"VST3\"]/@version)"), "1.0.0");
  EXPECT_EQ(xpath(file, "string(/KNOWNPLUGINS/PLUGIN[@format=\"VST3\"]/@manufacturer)"), "Mixloom Test");

  // A scanned entry, and any Audio Unit entry, needs nothing.
  auto again = *entry;
  EXPECT_TRUE(list.scanSinglePluginIfNecessary(again, "VST3"));
  auto unitEntry = list.findPluginWithName("Echo", {"AudioUnit"}, {});
  ASSERT_TRUE(unitEntry.has_value());
  const auto unitBefore = *unitEntry;
  EXPECT_TRUE(list.scanSinglePluginIfNecessary(*unitEntry, "AudioUnit"));
  EXPECT_EQ(unitEntry->fileOrIdentifier, unitBefore.fileOrIdentifier);
  EXPECT_EQ(unitEntry->uniqueId, 0);

  const auto lines = logged();
  EXPECT_TRUE(hasText(lines, "Scanning plugin... (" + pathOf(gain) + " VST3)"));
}

TEST_F(SingleScan, BundleWithoutTypesFailsOnceThenIsProtected) {
  initialize("protected.log");
  // A bundle folder without a loadable module yields no type.
  const auto empty = plugins.getChildFile("Hollow.vst3");
  ASSERT_TRUE(empty.getChildFile("Contents").createDirectory());
  PluginList list(dataDir);
  list.listPluginsWithoutOpening({plugins});
  auto entry = list.findPluginWithName("Hollow", {"VST3"}, {});
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(list.scanSinglePluginIfNecessary(*entry, "VST3"));
  ASSERT_EQ(list.knownPlugins.unreportedTypes.size(), 1);

  PluginList reopened(dataDir);
  auto fileOnly = reopened.findPluginWithName("Hollow", {"VST3"}, {});
  ASSERT_TRUE(fileOnly.has_value());
  const auto before = fileOnly->createXml()->toString();
  EXPECT_TRUE(reopened.scanSinglePluginIfNecessary(*fileOnly, "VST3"));
  EXPECT_EQ(fileOnly->createXml()->toString(), before);
  EXPECT_TRUE(hasText(logged(), "Not scanning protected plugins..."));
}

TEST_F(SingleScan, BlacklistedBundleLosesItsTypesAndIsNotLoaded) {
  const auto crash = installBundle("Mixloom Test Crash", plugins);
  PluginList list(dataDir);
  list.listPluginsWithoutOpening({plugins});
  list.knownPlugins.addToBlacklist(crash.getFullPathName());
  auto entry = list.findPluginWithName("Mixloom Test Crash", {"VST3"}, {});
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(list.scanSinglePluginIfNecessary(*entry, "VST3"));
  EXPECT_EQ(list.knownPlugins.getTypeForFile(crash.getFullPathName()), nullptr);
  EXPECT_EQ(xpath(pathOf(list.pluginListFile), "count(/KNOWNPLUGINS/PLUGIN)"), "0");
}

TEST_F(SingleScan, PluginThatCrashesTheProcessIsBlacklistedOnTheNextTry) {
  const auto crash = installBundle("Mixloom Test Crash", plugins);
  const auto pedal = dataDir.getChildFile(".dead_mans_pedal.txt");
  {
    PluginList list(dataDir);
    list.listPluginsWithoutOpening({plugins});
    list.savePluginList();
  }
  CORVANE_EXPECT_SEGV(
      {
        PluginList list(dataDir);
        auto entry = list.findPluginWithName("Mixloom Test Crash", {"VST3"}, {});
        if (entry) list.scanSinglePluginIfNecessary(*entry, "VST3");
        ::_exit(0);
      });
  EXPECT_EQ(hexOfFile(pathOf(pedal)), "fffe" + utf16Hex(pathOf(crash)));
  EXPECT_EQ(runCommand("iconv -f UTF-16LE -t UTF-8 '" + pathOf(pedal) + "'"), "\xef\xbb\xbf" + pathOf(crash));

  initialize("after-crash.log", mixloom::LogLevel::DEBUG);
  PluginList list(dataDir);
  auto entry = list.findPluginWithName("Mixloom Test Crash", {"VST3"}, {});
  ASSERT_TRUE(entry.has_value());
  // Still alive afterwards: the plug-in was not loaded again.
  EXPECT_FALSE(list.scanSinglePluginIfNecessary(*entry, "VST3"));
  EXPECT_EQ(list.knownPlugins.getBlacklistedFiles(), juce::StringArray(crash.getFullPathName()));
  EXPECT_FALSE(pedal.exists());
  EXPECT_EQ(xpath(pathOf(list.pluginListFile), "string(/KNOWNPLUGINS/BLACKLISTED/@id)"), pathOf(crash));
  EXPECT_FALSE(hasText(logged(), "Scan started for: " + pathOf(crash)));
}

}  // namespace
