/*
 * Runs DriveHelper against made-up machines to check how mounts become drive records and which of
 * them are listed. A FixtureMachine holds the mount table's path, disk descriptions, unreadable
 * paths and block counts; fixtureFactory turns it into the session factory that the helper's
 * constructor takes. Some tests call the formatting, type and validity rules directly, others go
 * through the listing or a lookup by path. The two differ on purpose: the listing leaves out
 * mounts that break a validity rule, while a lookup still describes them.
 */
#include "DriveHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "FixtureDiskSession.h"

namespace platterly {
namespace {

using testing::FixtureMachine;
using testing::fixtureFactory;

DiskDescription described(std::optional<std::string> name, std::optional<std::string> protocol,
                          std::optional<std::string> model) {
  // The braces fill the members by position and all three have the same type, so a changed order
  // would compile and silently swap name, protocol and model.
  return DiskDescription{std::move(name), std::move(protocol), std::move(model)};
}

// The volumes of fixtures/volumes.mountinfo, as the platform would describe
// their disks.
FixtureMachine fixtureVolumes() {
  // Each call returns a fresh machine, so a test can change its copy without touching the others.
  FixtureMachine machine;
  machine.mountInfoPath = PLATTERLY_TEST_FIXTURES "/volumes.mountinfo";
  // Keyed by the device a mount comes from, not by its mount point. The empty name of disk4s2 and
  // the white space around that of disk6s1 are there to exercise the fallback and the trimming.
  machine.descriptions = {
      {"/dev/disk3s1s1", described(std::nullopt, "PCI-Express", "APPLE SSD AP0512Q")},
      {"/dev/disk3s5", described("Data", "PCI-Express", "APPLE SSD AP0512Q")},
      {"/dev/disk3s6", described("VM", "PCI-Express", "APPLE SSD AP0512Q")},
      {"/dev/disk3s7", described("Extra", "PCI-Express", "APPLE SSD AP0512Q")},
      {"/dev/disk4s2", described("", "SATA", "WDC WD40EFRX")},
      {"/dev/disk5s1", described("Macintosh HD", "USB", "Samsung Portable SSD")},
      {"/dev/disk6s1", described("  STICK\n", "USB", "SanDisk Ultra Fit")},
      {"/dev/disk7s1", described("STICK", "USB", "SanDisk Ultra Fit")},
      {"/dev/disk8s1", described("SD Card", "Secure Digital", std::nullopt)},
      {"/dev/disk9s1", described("Sample Pack", "Virtual Interface", "Disk Image")},
      {"/dev/disk10s1", described("Recovery", "PCI-Express", "APPLE SSD AP0512Q")},
      {"/dev/disk11s1", described("MyUpdater", "USB", "SanDisk Ultra Fit")},
      {"/dev/disk12s1", described("Backups of Studio", "USB", "Seagate Expansion")},
      {"/dev/disk13s1", described("iOS 17", "Virtual Interface", "Disk Image 2")},
      {"/dev/disk14s1", described("Locked", "USB", "SanDisk Ultra Fit")},
  };
  // Unlike the descriptions, this goes by mount point.
  machine.unreadable = {"/Volumes/Locked"};
  return machine;
}

// Keeps the order of the drives, so comparing the result checks the order of the listing as well
// as its content.
std::vector<std::string> volumePaths(const std::vector<DriveHelper::DriveInfo>& drives) {
  std::vector<std::string> paths;
  for (const auto& drive : drives) paths.push_back(drive.volumePath);
  return paths;
}

// The result points into the vector passed in, which must outlive it; do not pass a temporary. A
// path that is not listed throws, which fails the test instead of reading past the end.
const DriveHelper::DriveInfo& byPath(const std::vector<DriveHelper::DriveInfo>& drives, const std::string& path) {
  const auto found = std::find_if(drives.begin(), drives.end(), [&](const auto& d) { return d.volumePath == path; });
  if (found == drives.end()) throw std::runtime_error("not listed: " + path);
  return *found;
}

TEST(DriveHelperFormat, FormatsInStepsOf1024WithTwoDecimals) {
  // TB is the largest unit, so bigger counts stay in it: 2^50 bytes are 1024.00 TB, and
  // UINT64_MAX, one byte short of 2^64, rounds to 2^24 = 16777216.00 TB. Below 1024 nothing is
  // divided, so 1023 stays in bytes.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {uint64_t(5) << 30, "5.00 GB"},
      {uint64_t(1) << 40, "1.00 TB"},
      {uint64_t(1) << 50, "1024.00 TB"},
      {UINT64_MAX, "16777216.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(DriveHelper::formatByteSize(bytes), text) << bytes;
}

TEST(DriveHelperFormat, DescriptionTextsLoseSurroundingWhiteSpaceOnly) {
  // A missing text and one of nothing but white space both come out empty, so callers need only
  // one test for "no name".
  EXPECT_EQ(DriveHelper::CFStringToString(std::nullopt), "");
  EXPECT_EQ(DriveHelper::CFStringToString(std::string("  Data Disk\n")), "Data Disk");
  EXPECT_EQ(DriveHelper::CFStringToString(std::string("\t\v\f\r ")), "");
  EXPECT_EQ(DriveHelper::CFStringToString(std::string("Mix\tSet")), "Mix\tSet");
  EXPECT_EQ(DriveHelper::CFStringToString(std::string("Ünïcode ")), "Ünïcode");
  EXPECT_EQ(DriveHelper::CFStringToString(std::string("Mix \xf0\x9f\x8e\xa7")), "Mix \xf0\x9f\x8e\xa7");
  // Each text breaks UTF-8 in a different way: a lead byte alone, an overlong form, a surrogate, a
  // code point beyond U+10FFFF, a sequence cut short and a stray continuation byte. One bad
  // sequence empties the whole text; nothing is repaired or replaced.
  for (const char* broken : {"caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "end\xe2\x82", "\x80"}) {
    EXPECT_EQ(DriveHelper::CFStringToString(std::string(broken)), "") << broken;
  }
}

TEST(DriveHelperList, AVolumeNameThatIsNotUtf8FallsBackToTheFolder) {
  FixtureMachine machine = fixtureVolumes();
  // Only the name is replaced; protocol and model stay. The broken name counts as empty, so the
  // last folder of the mount point is used instead.
  machine.descriptions["/dev/disk6s1"].volumeName = std::string("ST\xffICK");
  const DriveHelper helper(false, fixtureFactory(machine));
  EXPECT_EQ(helper.getMacOSDriveInfo("/Volumes/STICK").name, "STICK");
}

// The addon hands paths to JavaScript as text; a mount point that is not
// UTF-8 would arrive there naming no file.
TEST(DriveHelperList, MountPointsThatAreNotUtf8AreNeitherListedNorFound) {
  FixtureMachine machine = fixtureVolumes();
  machine.mountInfoPath = PLATTERLY_TEST_FIXTURES "/not-utf8.mountinfo";
  const DriveHelper helper(false, fixtureFactory(machine));

  ::testing::internal::CaptureStderr();
  const auto drives = helper.getMacOSDrives();
  // Listed a second time only to show that the messages are not repeated. As they come once per
  // process, an earlier test in the same run that read this table would use them up and make the
  // checks below fail.
  helper.getMacOSDrives();
  const auto latin1 = helper.getMacOSDriveInfo("/Volumes/caf\xe9");
  // The same name with its bad byte turned into U+FFFD, as a lossy conversion to text would
  // deliver it. It must not be matched to the real mount.
  const auto lossy = helper.getMacOSDriveInfo("/Volumes/caf\xef\xbf\xbd");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(volumePaths(drives), (std::vector<std::string>{"/", "/Volumes/caf\xc3\xa9"}));
  EXPECT_EQ(byPath(drives, "/Volumes/caf\xc3\xa9").name, "caf\xc3\xa9");
  EXPECT_EQ(latin1.volumePath, "");
  EXPECT_EQ(lossy.volumePath, "");
  EXPECT_EQ(helper.getMacOSDriveInfo("/Volumes/caf\xc3\xa9").type, "Unknown");

  // One line per mount point for the life of the process, readable whatever
  // bytes the path holds.
  for (const char* line : {
           "[DriveHelper] Leaving out a mount point whose name is not UTF-8: /Volumes/caf\\xe9\n",
           "[DriveHelper] Leaving out a mount point whose name is not UTF-8: /Volumes/caf\\xe9/Set 1\n",
           "[DriveHelper] Leaving out a mount point whose name is not UTF-8: /Volumes/\\xc3\n",
       }) {
    // The line feed at the end of each line matters: without it the first path would also be found
    // inside the second, which continues with /Set 1, and be counted twice.
    const auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    // If the line is missing, first is npos and first + 1 wraps to 0; this search then finds
    // nothing either, and only the check above fails.
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "told twice: " << line;
  }
  // The mount point with a valid name must not be reported.
  EXPECT_EQ(err.find("caf\xc3\xa9"), std::string::npos);
}

TEST(DriveHelperType, FirstMatchingRuleDecides) {
  struct Case {
    std::optional<std::string> protocol, model;
    const char* type;
  };
  // Most rows pit two rules against each other. Secure Digital as protocol beats the model Disk
  // Image, and a card reader's model beats the protocol SATA. A disk image counts only with the
  // protocol Virtual Interface and the exact model, so "Disk Image 2" is Unknown. PCI-Express is
  // external unless the model rules it out, and a missing model does not. Case matters ("usb" and
  // "card reader" match nothing), but blanks around the protocol do not.
  const Case cases[] = {
      {"Secure Digital", "Disk Image", "SD Card"},
      {"USB", "Multi SDXC Reader", "SD Card"},
      {"SATA", "USB3 Card Reader", "SD Card"},
      {"USB", "SanDisk Ultra Fit", "External HDD"},
      {"Thunderbolt", "LaCie Rugged", "External HDD"},
      {"PCI-Express", std::nullopt, "External HDD"},
      {"PCI-Express", "APPLE SSD AP0512Q", "Unknown"},
      {"USB", "Disk Image", "Unknown"},
      {"Virtual Interface", "Disk Image", "Virtual Disk Image"},
      {"Virtual Interface", "Disk Image 2", "Unknown"},
      {"usb", "SanDisk Ultra Fit", "Unknown"},
      {"USB ", "SanDisk Ultra Fit", "External HDD"},
      {"NVMe", "Samsung SSD 980", "Unknown"},
      {std::nullopt, std::nullopt, "Unknown"},
      {"USB", "card reader", "External HDD"},
  };
  DriveHelper helper(false, fixtureFactory({}));
  for (const Case& c : cases) {
    // The disk is null throughout, so the type has to come from the description alone.
    EXPECT_EQ(helper.getDriveType(nullptr, described(std::nullopt, c.protocol, c.model)), c.type)
        << c.protocol.value_or("<none>") << " / " << c.model.value_or("<none>");
  }
  // No description at all gives the same answer as one with empty fields.
  EXPECT_EQ(helper.getDriveType(nullptr, std::nullopt), "Unknown");
}

TEST(DriveHelperList, ListsOnlyVolumesThatPassEveryRuleInTableOrder) {
  const DriveHelper helper(false, fixtureFactory(fixtureVolumes()));
  const auto drives = helper.getMacOSDrives();
  // Nine of the table's 19 mounts remain. Among those missing are /Volumes/Locked, which cannot be
  // read, and /Volumes/Sample Pack, a disk image; the lookup tests below still find both.
  const std::vector<std::string> expected = {
      "/",
      "/System/Volumes/Extra",
      "/Volumes/Data Disk",
      "/Volumes/Macintosh HD",
      "/Volumes/STICK",
      "/media/stick",
      "/Volumes/SD Card",
      "/Volumes/music",
      "/Volumes/archive",
  };
  EXPECT_EQ(volumePaths(drives), expected);
  // Both ways of listing must agree in content and order.
  EXPECT_EQ(volumePaths(helper.getDrives()), expected);
}

TEST(DriveHelperList, NamesTypesAndFlagsFollowTheDescription) {
  const DriveHelper helper(false, fixtureFactory(fixtureVolumes()));
  const auto drives = helper.getMacOSDrives();

  struct Expected {
    const char* path;
    const char* name;
    const char* type;
    bool isExternal, isNetworkShare;
  };
  // The type does not decide isExternal: /Volumes/STICK and /media/stick are both External HDD,
  // yet only the first is external, and Macintosh HD shows that lying under /Volumes is not enough
  // either. A network share takes its name from its source where that yields one, and is otherwise
  // called Network Drive. The root, whose path ends in no folder name, appears as Untitled.
  const Expected cases[] = {
      {"/", "Untitled", "Unknown", false, false},
      {"/Volumes/Data Disk", "Data Disk", "Unknown", false, false},  // SATA is internal
      {"/Volumes/STICK", "STICK", "External HDD", true, false},
      {"/media/stick", "STICK", "External HDD", false, false},
      {"/Volumes/Macintosh HD", "Macintosh HD", "External HDD", false, false},
      {"/Volumes/SD Card", "SD Card", "SD Card", true, false},
      {"/Volumes/music", "fileserver", "Network Drive", false, true},
      {"/Volumes/archive", "Network Drive", "Network Drive", false, true},
  };
  for (const Expected& c : cases) {
    const auto& drive = byPath(drives, c.path);
    EXPECT_EQ(drive.name, c.name) << c.path;
    EXPECT_EQ(drive.type, c.type) << c.path;
    EXPECT_EQ(drive.isExternal, c.isExternal) << c.path;
    EXPECT_EQ(drive.isNetworkShare, c.isNetworkShare) << c.path;
  }
  // Readable and not a Time Machine volume are conditions of isValidDrive, so a listed drive that
  // fails either check means the filter was bypassed.
  for (const auto& drive : drives) {
    EXPECT_TRUE(drive.isReadable) << drive.volumePath;
    EXPECT_TRUE(drive.isWriteable) << drive.volumePath;
    EXPECT_FALSE(drive.isTimeMachine) << drive.volumePath;
  }
}

TEST(DriveHelperDescribe, DescribesAnyMountByItsExactPath) {
  const DriveHelper helper(false, fixtureFactory(fixtureVolumes()));

  const auto image = helper.getMacOSDriveInfo("/Volumes/Sample Pack");
  EXPECT_EQ(image.volumePath, "/Volumes/Sample Pack");
  EXPECT_EQ(image.name, "Sample Pack");
  EXPECT_EQ(image.type, "Virtual Disk Image");
  EXPECT_TRUE(image.isExternal);
  // Found and fully described, yet not valid: its type alone keeps it out of the listing.
  EXPECT_FALSE(helper.isValidDrive(image));

  const auto data = helper.getDriveInfoByVolumePath("/System/Volumes/Data");
  EXPECT_EQ(data.name, "Data");
  EXPECT_FALSE(helper.isValidDrive(data));

  const auto backup = helper.getMacOSDriveInfo("/Volumes/com.apple.TimeMachine.localsnapshots/Backups.backupdb");
  EXPECT_TRUE(backup.isTimeMachine);
  EXPECT_FALSE(backup.isExternal);
  EXPECT_EQ(backup.type, "External HDD");

  // A mount that was found but has neither name nor type. The filled volumePath is what sets it
  // apart from a failed lookup.
  const auto devfs = helper.getMacOSDriveInfo("/dev");
  EXPECT_EQ(devfs.volumePath, "/dev");
  EXPECT_EQ(devfs.name, "");
  EXPECT_EQ(devfs.type, "");

  const auto noHost = helper.getMacOSDriveInfo("/Volumes/odd");
  EXPECT_EQ(noHost.name, "") << "an @ with no slash after it names nothing";
  EXPECT_EQ(noHost.type, "Network Drive");

  // Being unreadable only clears the flag here; it does not make the lookup fail.
  EXPECT_FALSE(helper.getMacOSDriveInfo("/Volumes/Locked").isReadable);
  // The description's name goes before the folder's, and the name rules then see MyUpdater, not
  // Tools.
  EXPECT_EQ(helper.getMacOSDriveInfo("/Volumes/Tools").name, "MyUpdater");
  EXPECT_EQ(helper.getMacOSDriveInfo("/Volumes/Recovery").name, "Recovery");

  // The path must match exactly: a trailing slash, different case or a parent folder finds
  // nothing. A failed lookup returns a default record instead of throwing, so callers have to test
  // volumePath for being empty.
  for (const char* path : {"", "/Volumes/STICK/", "/volumes/STICK", "/Volumes", "/Volumes/Nowhere"}) {
    const auto fresh = helper.getMacOSDriveInfo(path);
    EXPECT_EQ(fresh.volumePath, "") << path;
    EXPECT_EQ(fresh.name, "") << path;
    EXPECT_EQ(fresh.sizeBytes, 0u) << path;
    EXPECT_FALSE(fresh.isReadable) << path;
  }
}

TEST(DriveHelperValidity, RulesApplyToPathsAndNames) {
  const DriveHelper helper(false, fixtureFactory({}));
  // A drive that passes every rule. The assertion below proves it first, so that a rejection
  // further down comes from the changed fields and not from the base.
  DriveHelper::DriveInfo base;
  base.name = "Set";
  base.volumePath = "/Volumes/Set";
  base.isReadable = true;
  base.type = "External HDD";
  ASSERT_TRUE(helper.isValidDrive(base));

  struct Case {
    std::string name, path, type;
    bool valid;
  };
  // The path rules compare plain text from the start of the path: /System/Volumes/Databank is
  // refused along with Data, although it is another folder, while /mnt/System/Volumes/Data passes.
  // The name rules look for Updater and Recovery anywhere in the name and mind the case, so
  // "recovery" passes. An empty name or path is refused, but the type Unknown is not.
  const Case cases[] = {
      {"Set", "/System/Volumes/Preboot", "Unknown", false},
      {"Set", "/System/Volumes/Hardware", "Unknown", false},
      {"Set", "/System/Volumes/Databank", "Unknown", false},
      {"Set", "/System/Volumes/Extra", "Unknown", true},
      {"Set", "/mnt/System/Volumes/Data", "Unknown", true},
      {"Set", "/Library/Developer/CoreSimulator/Volumes/x", "Unknown", false},
      {"Set", "/Library/Developer/Other", "Unknown", true},
      {"Updater", "/Volumes/Set", "External HDD", false},
      {"GoogleUpdaterX", "/Volumes/Set", "External HDD", false},
      {"Sys Recovery Disk", "/Volumes/Set", "External HDD", false},
      {"recovery", "/Volumes/Set", "External HDD", true},
      {"Set", "/Volumes/Set", "Virtual Disk Image", false},
      {"", "/Volumes/Set", "External HDD", false},
      {"Set", "", "External HDD", false},
  };
  for (const Case& c : cases) {
    DriveHelper::DriveInfo drive = base;
    drive.name = c.name;
    drive.volumePath = c.path;
    drive.type = c.type;
    EXPECT_EQ(helper.isValidDrive(drive), c.valid) << c.name << " at " << c.path;
  }
  // The two flags are checked one at a time on copies of the base, since the table varies only
  // name, path and type.
  DriveHelper::DriveInfo unreadable = base;
  unreadable.isReadable = false;
  EXPECT_FALSE(helper.isValidDrive(unreadable));
  DriveHelper::DriveInfo backup = base;
  backup.isTimeMachine = true;
  EXPECT_FALSE(helper.isValidDrive(backup));
}

TEST(DriveHelperSizes, CountsAreBlocksTimesBlockSizeIn64Bits) {
  FixtureMachine machine = fixtureVolumes();
  machine.blockSize = 4096;
  machine.blocks = uint64_t(1) << 36;  // 256 TB: the product needs 64 bits
  // Free and available counts differ, so mixing up the two fields would show: 3 blocks of 4096
  // bytes are 12288 bytes or 12.00 KB free, while none are available.
  machine.freeBlocks = 3;
  machine.availableBlocks = 0;
  const DriveHelper helper(false, fixtureFactory(machine));
  const auto drive = helper.getMacOSDriveInfo("/Volumes/STICK");
  EXPECT_EQ(drive.sizeBytes, uint64_t(1) << 48);
  EXPECT_EQ(drive.sizeFormatted, "256.00 TB");
  EXPECT_EQ(drive.freeBytes, 12288u);
  EXPECT_EQ(drive.freeFormatted, "12.00 KB");
  EXPECT_EQ(drive.availableBytes, 0u);
  EXPECT_EQ(drive.availableFormatted, "0.00 B");
}

TEST(DriveHelperSession, WithoutASessionNothingIsListedOrFound) {
  // The factory may return null. The helper has to take that as a machine without mounts and not
  // use the pointer.
  const DriveHelper helper(false, [] { return std::unique_ptr<DiskSession>(); });
  EXPECT_TRUE(helper.getMacOSDrives().empty());
  EXPECT_EQ(helper.getMacOSDriveInfo("/").volumePath, "");
}

TEST(DriveHelperSession, AnEmptyOrMissingMountTableListsNothing) {
  FixtureMachine machine;
  // No mount table can be read from this path, which must look like an empty one: no drives, and
  // even the root is not found.
  machine.mountInfoPath = PLATTERLY_TEST_FIXTURES "/no-such.mountinfo";
  const DriveHelper helper(false, fixtureFactory(machine));
  EXPECT_TRUE(helper.getMacOSDrives().empty());
  EXPECT_EQ(helper.getMacOSDriveInfo("/").volumePath, "");
}

TEST(DriveHelperTrace, TracesOnlyWhenSwitchedOn) {
  // Not const like the other helpers, because setTrace changes it between the two captures.
  DriveHelper helper(false, fixtureFactory(fixtureVolumes()));
  ::testing::internal::CaptureStdout();
  helper.getMacOSDriveInfo("/Volumes/STICK");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  helper.setTrace(true);
  ::testing::internal::CaptureStdout();
  helper.getMacOSDriveInfo("/Volumes/STICK");
  // The trailing slash makes this lookup fail, which produces the "No drive found" line expected
  // below.
  helper.getMacOSDriveInfo("/Volumes/STICK/");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Each line is searched for on its own, so neither their order nor further output is checked.
  // The block size and block count are the fixture's defaults, as fixtureVolumes sets neither.
  for (const char* line : {
           "[DriveHelper] Found 19 mounted volumes\n",
           "[DriveHelper] === Logging struct statfs for volume ===\n",
           "[DriveHelper] f_bsize (block size): 4096\n",
           "[DriveHelper] f_blocks (total blocks): 1000\n",
           "[DriveHelper] f_fsid (filesystem ID): 0,0\n",
           "[DriveHelper] f_fstypename (filesystem type name): msdos\n",
           "[DriveHelper] f_mntonname (mount point): /Volumes/STICK\n",
           "[DriveHelper] f_mntfromname (device name): /dev/disk6s1\n",
           "[DriveHelper] ======================================\n",
           "[DriveHelper] \tProtocol: USB\n",
           "[DriveHelper] \tModel: SanDisk Ultra Fit\n",
           "[DriveHelper] No drive found with volume path: /Volumes/STICK/\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The successful lookup must not report a failure. The line feed after STICK keeps the message
  // for /Volumes/STICK/ from matching here.
  EXPECT_EQ(out.find("No drive found with volume path: /Volumes/STICK\n"), std::string::npos);
}

}  // namespace
}  // namespace platterly
