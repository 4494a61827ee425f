// The known-plug-in list against a format whose answers each test sets, and
// its list file read back by xmllint.
#include "CustomKnownPluginList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "CatalogueTestSupport.h"
#include "LogTestSupport.h"

namespace {

using corvane::testing::makeType;
using corvane::testing::runCommand;
using corvane::testing::ScriptedFormat;
using corvane::testing::xpath;

// The fixed times are placeholders; tests using this helper look only at format, file and the
// number of entries.
juce::UnreportedTypePluginDescription unreported(const juce::String& format, const juce::String& file) {
  return {format, file, juce::Time(5), juce::Time(6)};
}

}  // namespace

TEST(CustomKnownPluginList, AddTypeReplacesDuplicatesInPlaceAndNewTypesGoToTheFront) {
  juce::CustomKnownPluginList list;
  list.unreportedTypes.add(unreported("VST3", "/a.plug"));
  list.unreportedTypes.add(unreported("AudioUnit", "/b.plug"));
  list.unreportedTypes.add(unreported("VST3", "/b.plug"));

  // Listing a type clears the unreported entry of its file, so three entries become two. Both
  // /b.plug entries stay.
  EXPECT_TRUE(list.addType(makeType("VST3", "/a.plug", 1, "A")));
  ASSERT_EQ(list.unreportedTypes.size(), 2);
  EXPECT_TRUE(list.addType(makeType("VST3", "/c.plug", 3, "C")));
  // Same file, uid and unique id under another name: replaced where it stands.
  list.unreportedTypes.add(unreported("VST3", "/a.plug"));
  // False means that an existing type was replaced. This path leaves the unreported entries alone,
  // so the one just put back for /a.plug is still counted below.
  EXPECT_FALSE(list.addType(makeType("VST3", "/a.plug", 1, "Renamed")));
  EXPECT_EQ(list.unreportedTypes.size(), 3);

  auto types = list.getTypes();
  ASSERT_EQ(types.size(), 2);
  // C was added last and stands in front; the renamed type kept its old position behind it.
  EXPECT_EQ(types[0].name, "C");
  EXPECT_EQ(types[1].name, "Renamed");

  // Every unreported entry of the file goes, whatever its format.
  EXPECT_TRUE(list.addType(makeType("AudioUnit", "/b.plug", 2, "B")));
  ASSERT_EQ(list.unreportedTypes.size(), 1);
  EXPECT_EQ(list.unreportedTypes[0].file, "/a.plug");

  // The name plays no part in finding the type to remove. Removal also drops the unreported entry
  // of that file, so the file is left with no record at all.
  list.removeType(makeType("VST3", "/a.plug", 1, "whatever"));
  EXPECT_EQ(list.getTypes().size(), 2);
  EXPECT_TRUE(list.unreportedTypes.isEmpty());
  EXPECT_EQ(list.getTypeForFile("/a.plug"), nullptr);
  ASSERT_NE(list.getTypeForFile("/b.plug"), nullptr);
  EXPECT_EQ(list.getTypeForFile("/b.plug")->name, "B");
  // Lookup by file is case-sensitive.
  EXPECT_EQ(list.getTypeForFile("/B.plug"), nullptr);
}

// One row of the scan table: the state of the list and the format before a single scan of /x.plug,
// followed by what that scan must return and leave behind.
struct ScanCase {
  const char* label;
  // Passed to the scan. When set, a file that is already listed or recorded as unreported may be
  // passed over without a search.
  bool skipFlag;
  bool listedVst3;       // /x.plug listed as a VST3 type before the scan
  bool listedOther;      // /x.plug listed as an AudioUnit type before the scan
  bool unreportedVst3;   // /x.plug recorded as unreported VST3
  bool unreportedOther;  // /x.plug recorded as unreported AudioUnit
  // Null means that nothing is blacklisted. Otherwise this text is added as it stands, so a row
  // can differ from the scanned path in case alone.
  const char* blacklisted;
  // The format's answer to whether an existing listing is out of date.
  bool needsRescan;
  // Whether a search yields one type for /x.plug or none.
  bool searchFinds;
  // In this table true goes together with exactly one search, even when that search finds nothing.
  // Skipped, blacklisted and up-to-date files give false.
  bool expectedResult;
  int expectedSearches;
  // May be 1 without a search, since an up-to-date listing is handed back as a copy.
  int expectedFound;
  // Entries left after the scan, counting those put in beforehand that survive it.
  int expectedUnreported;
};

class ScanAndAddFile : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanAndAddFile, FollowsTheSkipAndBlacklistRules) {
  const auto& c = GetParam();
  ScriptedFormat format("VST3");
  juce::CustomKnownPluginList list;
  // Types go in before the unreported entries because adding a type removes the unreported entries
  // of its file. The other order would silently undo the rows that need both.
  if (c.listedVst3) list.addType(makeType("VST3", "/x.plug", 7, "Listed"));
  if (c.listedOther) list.addType(makeType("AudioUnit", "/x.plug", 8, "Other"));
  if (c.unreportedVst3) list.unreportedTypes.add(unreported("VST3", "/x.plug"));
  if (c.unreportedOther) list.unreportedTypes.add(unreported("AudioUnit", "/x.plug"));
  if (c.blacklisted != nullptr) list.addToBlacklist(c.blacklisted);
  format.needsRescan = c.needsRescan;
  // Shares file and number 7 with the listed VST3 type, so a repeated search refers to the same
  // plug-in under a new name.
  if (c.searchFinds) format.results["/x.plug"].add(makeType("VST3", "/x.plug", 7, "Found"));

  // Starts empty for each row. This matters because a search without results is judged by whether
  // this array is still empty, not by what the search itself added.
  juce::OwnedArray<juce::PluginDescription> found;
  EXPECT_EQ(list.scanAndAddFile("/x.plug", c.skipFlag, found, format, nullptr), c.expectedResult);
  EXPECT_EQ(format.searches, c.expectedSearches);
  EXPECT_EQ(found.size(), c.expectedFound);
  EXPECT_EQ(list.unreportedTypes.size(), c.expectedUnreported);
}

// The five flags after the label are the skip flag, listed as VST3, listed as AudioUnit,
// unreported VST3 and unreported AudioUnit. An unreported entry of the same format wins over a
// needed rescan, so that row makes no search and keeps its entry. Without the skip flag the same
// entry does not prevent the search, and an empty result appends a second one, giving 2. The label
// becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAndAddFile,
    ::testing::Values(
        ScanCase{"NewFileWithTypes", true, false, false, false, false, nullptr, false, true, true, 1, 1, 0},
        ScanCase{"NothingFoundIsRecordedUnreported", true, false, false, false, false, nullptr, false, false, true,
                 1, 0, 1},
        ScanCase{"UnreportedSameFormatSkipped", true, false, false, true, false, nullptr, false, true, false, 0, 0,
                 1},
        ScanCase{"UnreportedOtherFormatScanned", true, false, false, false, true, nullptr, false, true, true, 1, 1,
                 0},
        ScanCase{"WithoutSkipFlagUnreportedRescannedAndAppended", false, false, false, true, false, nullptr, false,
                 false, true, 1, 0, 2},
        ScanCase{"BlacklistedNotSearched", true, false, false, false, false, "/x.plug", false, true, false, 0, 0, 0},
        ScanCase{"BlacklistIsCaseSensitive", true, false, false, false, false, "/X.PLUG", false, true, true, 1, 1,
                 0},
        ScanCase{"ListedAndUpToDateGivesCopies", true, true, false, false, false, nullptr, false, true, false, 0, 1,
                 0},
        ScanCase{"ListedOnlyUnderOtherFormat", true, false, true, false, false, nullptr, false, true, false, 0, 0,
                 0},
        ScanCase{"ListedButNeedsRescan", true, true, false, false, false, nullptr, true, true, true, 1, 1, 0},
        ScanCase{"ListedNeedsRescanButUnreported", true, true, false, true, false, nullptr, true, true, false, 0, 0,
                 1},
        ScanCase{"ListedWithoutSkipFlagSearchedAgain", false, true, false, false, false, nullptr, false, true, true,
                 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CustomKnownPluginList, UnreportedEntryKeepsTheFileTimeAndIsListedOnce) {
  mixloom_test::TempFolder folder;
  const juce::File file(folder.path("empty.plug"));
  ASSERT_TRUE(file.replaceWithText("x"));
  // A whole number of seconds, so a file system that keeps no finer resolution still returns the
  // same value.
  ASSERT_TRUE(file.setLastModificationTime(juce::Time(1600000000000)));
  ScriptedFormat format("VST3");
  juce::CustomKnownPluginList list;
  juce::OwnedArray<juce::PluginDescription> found;
  // Taken before the scan, as a lower bound for the time the entry was recorded.
  const auto before = juce::Time::getCurrentTime().toMilliseconds();
  EXPECT_TRUE(list.scanAndAddFile(file.getFullPathName(), true, found, format, nullptr));
  ASSERT_EQ(list.unreportedTypes.size(), 1);
  const auto& entry = list.unreportedTypes[0];
  EXPECT_EQ(entry.format, "VST3");
  EXPECT_EQ(entry.file, file.getFullPathName());
  EXPECT_EQ(entry.fileTime.toMilliseconds(), 1600000000000);
  EXPECT_GE(entry.infoUpdateTime.toMilliseconds(), before);
  // The entry made by the first scan stops this one, so the search count stays at 1.
  EXPECT_FALSE(list.scanAndAddFile(file.getFullPathName(), true, found, format, nullptr));
  EXPECT_EQ(format.searches, 1);

  // An identifier that names no file has no file time.
  EXPECT_TRUE(list.scanAndAddFile("AudioUnit:none", true, found, format, nullptr));
  EXPECT_EQ(list.unreportedTypes.getLast().fileTime.toMilliseconds(), 0);
}

TEST(CustomKnownPluginList, CallbackSeesEachVst3DescriptionInOrderAndNoOtherFormats) {
  // The same two results are set up under each format name. Both formats fill the found array, but
  // only the VST3 pass may call the callback.
  for (const char* formatName : {"VST3", "AudioUnit"}) {
    ScriptedFormat format(formatName);
    format.results["/s.plug"].add(makeType(formatName, "/s.plug", 1, "One"));
    format.results["/s.plug"].add(makeType(formatName, "/s.plug", 2, "Two"));
    juce::CustomKnownPluginList list;
    juce::StringArray seen;
    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE(list.scanAndAddFile("/s.plug", true, found, format,
                                    [&](const juce::PluginDescription& d) { seen.add(d.name); }));
    EXPECT_EQ(found.size(), 2);
    if (juce::String(formatName) == "VST3")
      EXPECT_EQ(seen, juce::StringArray("One", "Two"));
    else
      EXPECT_TRUE(seen.isEmpty());
  }
}

TEST(CustomKnownPluginList, ExceptionFromTheCallbackPassesThroughAndLeavesTheListUsable) {
  ScriptedFormat format("VST3");
  format.results["/t.plug"].add(makeType("VST3", "/t.plug", 1, "T"));
  juce::CustomKnownPluginList list;
  juce::OwnedArray<juce::PluginDescription> found;
  EXPECT_THROW(list.scanAndAddFile("/t.plug", true, found, format,
                                   [](const juce::PluginDescription&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The callback runs before the type is added, so throwing from it keeps the type out of the
  // list.
  EXPECT_TRUE(list.getTypes().isEmpty());
  // The scan lock was released on the way out: another thread can scan.
  bool result = false;
  // A re-entrant lock would admit this thread again even if it were still held, so only a second
  // thread can show that it was released. The join must come before the result is read.
  std::thread other([&] { result = list.scanAndAddFile("/t.plug", true, found, format, nullptr); });
  other.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(list.getTypes().size(), 1);
}

TEST(CustomKnownPluginList, DragAndDropTriesFormatsInOrderAndOpensFolders) {
  mixloom_test::TempFolder folder;
  const juce::File dir(folder.path("drop"));
  ASSERT_TRUE(dir.createDirectory());
  const auto inner = dir.getChildFile("inner.plug").getFullPathName();
  ASSERT_TRUE(juce::File(inner).replaceWithText("x"));

  juce::AudioPluginFormatManager manager;
  // The manager takes ownership of the formats, so these raw pointers are valid only as long as it
  // lives. The order of adding them is the order in which they are asked.
  auto* first = new ScriptedFormat("VST3");
  auto* second = new ScriptedFormat("AudioUnit");
  manager.addFormat(first);
  manager.addFormat(second);
  first->results["/known.plug"].add(makeType("VST3", "/known.plug", 1, "Known"));
  // Must not turn up in the result, as the first format has already claimed this file. Only
  // inner.plug is left for the second format to supply.
  second->results["/known.plug"].add(makeType("AudioUnit", "/known.plug", 5, "Unwanted"));
  second->results[inner].add(makeType("AudioUnit", inner, 2, "Inner"));
  second->results["/empty.plug"].add(makeType("AudioUnit", "/empty.plug", 3, "Unwanted"));

  juce::CustomKnownPluginList list;
  juce::OwnedArray<juce::PluginDescription> found;
  list.scanAndAddDragAndDroppedFiles(manager, {"/known.plug", dir.getFullPathName()}, found);
  // known.plug is taken by the first format. The folder is opened; inner.plug
  // yields nothing in the first format, and as the shared found-array already
  // holds a type that call fails, so the second format is asked.
  EXPECT_EQ(first->searches, 2);
  EXPECT_EQ(second->searches, 1);
  juce::StringArray names;
  for (auto* d : found) names.add(d->name);
  EXPECT_EQ(names.joinIntoString(","), "Known,Inner");
  // The empty answer of the first format for inner.plug leaves no entry once the second has
  // supplied a type.
  EXPECT_TRUE(list.unreportedTypes.isEmpty());

  // With nothing found before, a file without types is recorded as
  // unreported, which ends the search for it.
  juce::OwnedArray<juce::PluginDescription> fresh;
  // The empty array changes the outcome: the first format's empty search now counts as handled, so
  // the second is not asked and its count stays at 1, although it has a result ready.
  list.scanAndAddDragAndDroppedFiles(manager, {"/empty.plug"}, fresh);
  EXPECT_EQ(second->searches, 1);
  EXPECT_TRUE(fresh.isEmpty());
  ASSERT_EQ(list.unreportedTypes.size(), 1);
  EXPECT_EQ(list.unreportedTypes[0].file, "/empty.plug");
}

TEST(CustomKnownPluginList, SortByFormatThenNaturalNameAndBackwards) {
  juce::CustomKnownPluginList list;
  list.addType(makeType("VST3", "/1", 1, "b2"));
  list.addType(makeType("AudioUnit", "/2", 2, "z"));
  list.addType(makeType("VST3", "/3", 3, "B10"));
  list.addType(makeType("VST3", "/4", 4, "a"));
  // Differs from the entry before only in the case of the format name and in file and number,
  // which shows how format names compare.
  list.addType(makeType("vst3", "/5", 5, "a"));
  auto names = [&] {
    juce::StringArray out;
    for (auto& t : list.getTypes()) out.add(t.pluginFormatName + ":" + t.name);
    return out.joinIntoString(",");
  };
  list.sort(juce::KnownPluginList::defaultOrder, true);
  // The default order leaves the list as it is, with the newest entry first.
  EXPECT_EQ(names(), "vst3:a,VST3:a,VST3:B10,AudioUnit:z,VST3:b2");
  list.sort(juce::KnownPluginList::sortByFormat, true);
  // Formats compare by case, so "VST3" comes before "vst3". Names within a format ignore case and
  // compare digits as numbers, so b2 comes before B10.
  EXPECT_EQ(names(), "AudioUnit:z,VST3:a,VST3:b2,VST3:B10,vst3:a");
  list.sort(juce::KnownPluginList::sortByFormat, false);
  // Exactly the reverse of the forward order.
  EXPECT_EQ(names(), "vst3:a,VST3:B10,VST3:b2,VST3:a,AudioUnit:z");
}

TEST(CustomKnownPluginList, EmptyListWritesARootWithoutChildren) {
  juce::CustomKnownPluginList list;
  // Even an empty list gives an element rather than null, so a caller can write the result out
  // without a special case.
  auto xml = list.createXml();
  EXPECT_EQ(xml->getTagName(), "KNOWNPLUGINS");
  EXPECT_EQ(xml->getNumChildElements(), 0);
  EXPECT_EQ(xml->getNumAttributes(), 0);
}

TEST(CustomKnownPluginList, ListFileHoldsEntriesInOrderWithTheirAttributes) {
  juce::CustomKnownPluginList list;
  // The times are given in hexadecimal because the file stores them that way: 0x1a2b must appear
  // as 1a2b.
  list.unreportedTypes.add({"AudioUnit", "AudioUnit:Silent", juce::Time(0), juce::Time(0x1a2b)});
  // A negative time is written as its 64-bit two's complement, so -1 becomes sixteen f digits.
  list.unreportedTypes.add({"VST3", "/u.vst3", juce::Time(-1), juce::Time(255)});
  // The negative number tests the 32-bit form: -2 is written as fffffffe.
  auto described = makeType("VST3", "/p.vst3", -2, "Pee");
  described.descriptiveName = "Pee Long";
  described.lastFileModTime = juce::Time(0xabc);
  described.lastInfoUpdateTime = juce::Time(0xdef);
  // Appears in the file under another attribute name, isShell.
  described.hasSharedContainer = true;
  list.addType(makeType("AudioUnit", "AudioUnit:Gain", 16, "Gain"));
  // Added after Gain and therefore in front of it, which makes this one PLUGIN[1] in the queries
  // and Gain PLUGIN[2].
  list.addType(described);
  list.addToBlacklist("/crash.vst3");
  list.addToBlacklist("AudioUnit:Bad");
  // The repeated entry is ignored, so two blacklisted entries remain and the root has 2 + 2 + 2 =
  // 6 children.
  list.addToBlacklist("/crash.vst3");

  mixloom_test::TempFolder folder;
  const auto path = folder.path("pluginlist.xml");
  ASSERT_TRUE(list.createXml()->writeTo(juce::File(path)));

  // XPath positions count from 1. Positions 1, 3 and 5 pick the first of each kind and so fix the
  // order of the groups: unreported, types, blacklist. Gain's number 16 is expected as hexadecimal
  // 10, and Gain has no descriptiveName attribute.
  const std::pair<const char*, const char*> queries[] = {
      {"count(/KNOWNPLUGINS/*)", "6"},
      {"concat(name(/KNOWNPLUGINS/*[1]), \" \", name(/KNOWNPLUGINS/*[3]), \" \", name(/KNOWNPLUGINS/*[5]))",
       "PLUGIN_WITHOUT_TYPES PLUGIN BLACKLISTED"},
      {"string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES[1]/@format)", "AudioUnit"},
      {"string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES[1]/@file)", "AudioUnit:Silent"},
      {"string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES[1]/@fileTime)", "0"},
      {"string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES[1]/@infoUpdateTime)", "1a2b"},
      {"string(/KNOWNPLUGINS/PLUGIN_WITHOUT_TYPES[2]/@fileTime)", "ffffffffffffffff"},
      {"string(/KNOWNPLUGINS/PLUGIN[1]/@name)", "Pee"},
      {"string(/KNOWNPLUGINS/PLUGIN[1]/@descriptiveName)", "Pee Long"},
      {"count(/KNOWNPLUGINS/PLUGIN[2]/@descriptiveName)", "0"},
      {"string(/KNOWNPLUGINS/PLUGIN[1]/@uniqueId)", "fffffffe"},
      {"string(/KNOWNPLUGINS/PLUGIN[1]/@fileTime)", "abc"},
      {"string(/KNOWNPLUGINS/PLUGIN[1]/@isShell)", "1"},
      {"string(/KNOWNPLUGINS/PLUGIN[2]/@uniqueId)", "10"},
      {"string(/KNOWNPLUGINS/BLACKLISTED[2]/@id)", "AudioUnit:Bad"},
      {"count(/KNOWNPLUGINS/BLACKLISTED)", "2"},
  };
  for (const auto& [expression, expected] : queries) EXPECT_EQ(xpath(path, expression), expected) << expression;

  // The attributes of a type, in the file's order.
  juce::StringArray attributes;
  auto parsed = juce::parseXML(juce::File(path));
  ASSERT_NE(parsed, nullptr);
  // The first PLUGIN child is Pee, which carries the optional descriptiveName, so the longest form
  // of the attribute list is checked.
  auto* plugin = parsed->getChildByName("PLUGIN");
  for (int i = 0; i < plugin->getNumAttributes(); ++i) attributes.add(plugin->getAttributeName(i));
  EXPECT_EQ(attributes.joinIntoString(" "),
            "name descriptiveName format category manufacturer version file uniqueId isInstrument fileTime "
            "infoUpdateTime numInputs numOutputs isShell hasARAExtension uid");
}

TEST(CustomKnownPluginList, ReadingBackKeepsBlacklistAndUnreportedOrderAndReversesTypes) {
  juce::CustomKnownPluginList written;
  // Also checks that a negative time survives the trip through its hexadecimal form.
  written.unreportedTypes.add({"VST3", "/u1", juce::Time(-5), juce::Time(7)});
  written.unreportedTypes.add({"AudioUnit", "/shared", juce::Time(1), juce::Time(2)});
  written.unreportedTypes.add({"VST3", "/u2", juce::Time(3), juce::Time(4)});
  written.addType(makeType("VST3", "/t1", 1, "One"));
  // Clears the /shared entry although that was recorded for AudioUnit, since the clearing goes by
  // file.
  written.addType(makeType("VST3", "/shared", 2, "Two"));
  written.addType(makeType("AudioUnit", "/t3", 3, "Three"));
  // The type of /shared took its unreported entry; put one back so that the
  // reader drops it again.
  written.unreportedTypes.insert(1, {"AudioUnit", "/shared", juce::Time(1), juce::Time(2)});
  written.addToBlacklist("/b2");
  written.addToBlacklist("/b1");

  juce::CustomKnownPluginList read;
  // This entry and the type below must vanish, because reading replaces the contents instead of
  // adding to them.
  read.addToBlacklist("/stale");
  read.addType(makeType("VST3", "/stale", 9, "Stale"));
  read.recreateFromXml(*written.createXml());

  EXPECT_EQ(read.getBlacklistedFiles(), juce::StringArray("/b2", "/b1"));
  // Unreported entries come before the types in the file, so when the type of /shared is added its
  // entry already exists and is dropped. Only /u1 and /u2 remain.
  ASSERT_EQ(read.unreportedTypes.size(), 2);
  EXPECT_EQ(read.unreportedTypes[0].file, "/u1");
  EXPECT_EQ(read.unreportedTypes[0].fileTime.toMilliseconds(), -5);
  EXPECT_EQ(read.unreportedTypes[0].infoUpdateTime.toMilliseconds(), 7);
  EXPECT_EQ(read.unreportedTypes[1].file, "/u2");
  juce::StringArray names;
  for (auto& t : read.getTypes()) names.add(t.name);
  // The file holds Three, Two, One, newest first. The reader adds each at the front in that order,
  // which turns the sequence round.
  EXPECT_EQ(names, juce::StringArray("One", "Two", "Three"));
}

TEST(CustomKnownPluginList, ReadingIgnoresCaseOfTagsAndEmptiesOnAnotherRoot) {
  auto xml = juce::parseXML(
      "<knownplugins><blacklisted/><Plugin_Without_Types file=\"/f\"/><PLUGIN name=\"N\" file=\"/n\"/>"
      "<plugin name=\"lower\" file=\"/l\"/><OTHER/></knownplugins>");
  ASSERT_NE(xml, nullptr);
  juce::CustomKnownPluginList list;
  list.recreateFromXml(*xml);
  EXPECT_EQ(list.getBlacklistedFiles(), juce::StringArray(""));
  // Tag names match in any case, and the OTHER element adds nothing to the list.
  ASSERT_EQ(list.unreportedTypes.size(), 1);
  // A missing time attribute reads as 0.
  EXPECT_EQ(list.unreportedTypes[0].fileTime.toMilliseconds(), 0);
  EXPECT_EQ(list.unreportedTypes[0].format, "");
  auto types = list.getTypes();
  ASSERT_EQ(types.size(), 2);
  // N was read first, then pushed back by the type that followed it.
  EXPECT_EQ(types[1].name, "N");
  // Without a descriptiveName attribute the plain name is used in its place.
  EXPECT_EQ(types[1].descriptiveName, "N");

  // Another root still clears the list, but its children are not read even though their tags are
  // known.
  list.recreateFromXml(*juce::parseXML("<OTHERROOT><PLUGIN name=\"N\" file=\"/n\"/><BLACKLISTED id=\"x\"/></OTHERROOT>"));
  EXPECT_TRUE(list.getTypes().isEmpty());
  EXPECT_TRUE(list.getBlacklistedFiles().isEmpty());
  EXPECT_TRUE(list.unreportedTypes.isEmpty());
}

class CustomKnownPluginListLog : public mixloom::testing::LoggerFileTest {};

TEST_F(CustomKnownPluginListLog, ScanOfAFileWithoutTypesAndItsLaterSkipAreLogged) {
  // The DEBUG level is needed for the scan's start and end lines, and logging must be running
  // before the first scan.
  initialize("catalogue.log", mixloom::LogLevel::DEBUG);
  ScriptedFormat format("VST3");
  juce::CustomKnownPluginList list;
  juce::OwnedArray<juce::PluginDescription> found;
  list.scanAndAddFile("/e.plug", true, found, format, nullptr);
  // Ends at the unreported entry, so it adds a single INFO line and no start or end lines.
  list.scanAndAddFile("/e.plug", true, found, format, nullptr);
  list.addType(makeType("VST3", "/e.plug", 1, "E"));

  std::vector<std::pair<std::string, std::string>> logged;
  // The level column is padded to five characters.
  for (const auto& line : linesLogged()) logged.emplace_back(line.level, line.text);
  // The first scan gives five lines, the second one, and adding the type one. Only level and text
  // are compared.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DEBUG", "Scan started for: /e.plug"},
      {"DEBUG", "\tFinding types using default plugin format handler"},
      {"DEBUG", "Scan done for: /e.plug"},
      {"ERROR", "No types found for: /e.plug"},
      {"WARN ",
       "Adding plugin to list with unreported types, this means it will be visible, but wont be scanned again"},
      {"INFO ", "Skipping plugin with no types: /e.plug"},
      {"DEBUG", "Removing /e.plug from unreported types"},
  };
  EXPECT_EQ(logged, expected);
}
