/*
 * Tests the mount table parser from a single field up to a whole table: escapes, a fixture file,
 * text with awkward control characters, absent input, and lastly this machine's own table against
 * findmnt. Fixed tables are compared by position, so line order counts; the findmnt comparison
 * uses sets, where order and repeated mount points drop out.
 */
#include "MountInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>

namespace platterly {
namespace {

TEST(MountInfo, DecodesOctalEscapesAndLeavesOtherBackslashes) {
  // A backslash counts as an escape only before three octal digits: \134 gives one backslash,
  // while \04 at the end, a lone trailing backslash and \08x stay unchanged. \303\251 gives two
  // bytes, which together are one UTF-8 character.
  const std::pair<const char*, const char*> cases[] = {
      {R"(/media/dj/Mix\040Sets)", "/media/dj/Mix Sets"},
      {R"(a\011b\012c\134d)", "a\tb\nc\\d"},
      {R"(\040\040)", "  "},
      {R"(no\04)", R"(no\04)"},
      {R"(trailing\)", R"(trailing\)"},
      {R"(\08x)", R"(\08x)"},
      {R"(\303\251t\303\251)", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [field, decoded] : cases) EXPECT_EQ(decodeMountInfoField(field), decoded) << field;
}

TEST(MountInfo, ReadsEveryWellFormedLineInOrder) {
  const auto entries = readMountInfo(PLATTERLY_TEST_FIXTURES "/escapes.mountinfo");
  // Stops on a wrong count, because the loop below indexes `expected` by the position in
  // `entries`.
  ASSERT_EQ(entries.size(), 7u);
  struct Expected {
    const char* mountPoint;
    const char* type;
    const char* source;
    uint32_t major, minor;
  };
  const Expected expected[] = {
      {"/proc", "proc", "proc", 0, 21},
      {"/", "ext4", "/dev/vda", 254, 0},
      {"/tmp/mix sets/disk one", "ext4", "/dev/loop0", 7, 0},
      {"/mnt/tab\tand\nline\\slash", "tmpfs", "none", 0, 45},
      {"/mnt/not\\04escaped\\", "tmpfs", "tmp fs", 0, 46},
      {"/media/dj/STICK", "fuse.sshfs", "dj@studio:/music", 0, 48},
      {"/srv/bind", "ext4", "/dev/vda", 0, 49},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].mountPoint, expected[i].mountPoint) << i;
    EXPECT_EQ(entries[i].fileSystemType, expected[i].type) << i;
    EXPECT_EQ(entries[i].source, expected[i].source) << i;
    EXPECT_EQ(entries[i].deviceMajor, expected[i].major) << i;
    EXPECT_EQ(entries[i].deviceMinor, expected[i].minor) << i;
  }
}

TEST(MountInfo, SplitsAtSingleBlanksOnlySoControlCharactersStayInTheirField) {
  // The kernel escapes only the blank, tab, line feed and backslash.
  const auto entries = parseMountInfo(
      "60 28 8:1 / /m/usb\rdisk rw - ext4 /dev/sdb1 rw\n"
      "61 28 8:1 /src\rdir /m/bind rw shared:4 - ext4 /dev/sdb1 rw\n"
      "62 28 0:50 / /m/v\vf\f\x01 rw - tmpfs none\r rw\n"
      "63 28 0:51 / /m/usb rw - tmpfs none rw\n");
  // The second line also has a carriage return in its root field and an optional shared:4 before
  // the dash; neither may shift the mount point or the source.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mountPoint, "/m/usb\rdisk");
  EXPECT_EQ(entries[0].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].mountPoint, "/m/bind");
  EXPECT_EQ(entries[2].mountPoint, "/m/v\vf\f\x01");
  EXPECT_EQ(entries[2].source, "none\r");
  EXPECT_EQ(entries[3].mountPoint, "/m/usb");
}

TEST(MountInfo, AMissingFileGivesAnEmptyTable) {
  EXPECT_TRUE(readMountInfo(PLATTERLY_TEST_FIXTURES "/absent.mountinfo").empty());
  EXPECT_TRUE(parseMountInfo("").empty());
}

// Gives an empty set when the pipe can't be opened or findmnt prints nothing. Mounts stacked on
// one target merge into one element.
std::set<std::string> findmntTargets() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("findmnt --raw -n -o TARGET", "r"), pclose);
  std::set<std::string> targets;
  char line[4096];
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    std::string target(line);
    if (!target.empty() && target.back() == '\n') target.pop_back();
    // findmnt --raw writes unsafe bytes as \xNN.
    std::string decoded;
    for (size_t i = 0; i < target.size(); ++i) {
      // The bound makes sure both hex digits are there: for \x20 it converts "20" to a blank, and
      // i += 3 with the loop's own step passes all four characters.
      if (target[i] == '\\' && i + 3 < target.size() && target[i + 1] == 'x') {
        decoded += static_cast<char>(std::stoi(target.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        decoded += target[i];
      }
    }
    targets.insert(decoded);
  }
  return targets;
}

// findmnt reads the same kernel table with its own parser. Tests running
// beside this one may mount and unmount: compare only a table that stood
// still while both read it.
TEST(MountInfo, AgreesWithFindmntOnThisMachine) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::set<std::string> before = findmntTargets();
    std::set<std::string> ours;
    for (const auto& entry : readMountInfo("/proc/self/mountinfo")) ours.insert(entry.mountPoint);
    // Differing findmnt runs before and after our read mean the table moved, so the attempt is
    // dropped; after five of those the test fails.
    if (findmntTargets() != before) continue;
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, before);
    EXPECT_EQ(ours.count("/"), 1u);
    return;
  }
  FAIL() << "the mount table kept changing";
}

}  // namespace
}  // namespace platterly
