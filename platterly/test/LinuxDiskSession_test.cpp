/*
 * Checks the Linux session directly, against stat and fixed lists of file system types, and then
 * through DriveHelper on a made-up machine. The LinuxMachine fixture creates real folders in a
 * temporary tree and writes the sysfs, udev and mount table files that refer to them. Device
 * numbers tie those files together, while sizes and access come from whatever file system holds
 * the temporary tree. helper() copies the paths, so it has to be called after SetUp has set them.
 */
#include "LinuxDiskSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "DriveHelper.h"
#include "SysfsFixture.h"
#include "CommandOutput.h"

namespace platterly {
namespace {

using testing::SysfsFixture;
using mixloom_test::commandOutput;

TEST(LinuxDiskSession, StatisticsCountFragmentsAsStatDoes) {
  LinuxDiskSession session;
  MountEntry root;
  root.mountPoint = "/";
  root.fileSystemType = "ext4";
  const FileSystemStatistics fs = session.statistics(root);
  // %S is the fundamental block size (f_frsize), %s the transfer size.
  std::istringstream reference(commandOutput("stat -f -c '%S %s %b %f %a %c' /", "stat -f").value_or(""));
  uint64_t fragment = 0, transfer = 0, blocks = 0, freeBlocks = 0, available = 0, files = 0;
  reference >> fragment >> transfer >> blocks >> freeBlocks >> available >> files;
  // Without output from stat every figure is still zero; stopping here also keeps the division by
  // `fragment` below from dividing by zero.
  ASSERT_GT(fragment, 0u);
  EXPECT_EQ(fs.f_bsize, fragment);
  EXPECT_EQ(static_cast<uint64_t>(fs.f_iosize), transfer);
  EXPECT_EQ(fs.f_blocks, blocks);
  EXPECT_EQ(fs.f_files, files);
  // 256 MiB counted in fragments: 268,435,456 / 4096 = 65,536 for a 4096-byte fragment. Only the
  // free and available counts get this slack; the totals must match exactly.
  const uint64_t tolerance = (uint64_t(256) << 20) / fragment;  // other tests write meanwhile
  EXPECT_NEAR(static_cast<double>(fs.f_bfree), static_cast<double>(freeBlocks), static_cast<double>(tolerance));
  EXPECT_NEAR(static_cast<double>(fs.f_bavail), static_cast<double>(available), static_cast<double>(tolerance));
  EXPECT_TRUE(fs.local);
  EXPECT_EQ(fs.f_mntonname, "/");
}

// A failed lookup is not an error for the caller: the counts stay zero, while the source is still
// the one from the mount entry.
TEST(LinuxDiskSession, AMountPointThatCannotBeStatedHasZeroCounts) {
  LinuxDiskSession session;
  MountEntry gone;
  gone.mountPoint = "/nonexistent/platterly";
  gone.fileSystemType = "ext4";
  gone.source = "/dev/sdz1";
  const FileSystemStatistics fs = session.statistics(gone);
  EXPECT_EQ(fs.f_bsize, 0u);
  EXPECT_EQ(fs.f_blocks, 0u);
  EXPECT_EQ(fs.f_mntfromname, "/dev/sdz1");
}

// The match is exact and respects case: "fuse.sshfs" is a network type but plain "fuse" is not,
// and neither is "NFS".
TEST(LinuxDiskSession, NetworkFileSystemsAreNotLocal) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs"}) {
    EXPECT_TRUE(LinuxDiskSession::isNetworkFileSystem(type)) << type;
  }
  for (const char* type : {"ext4", "vfat", "exfat", "tmpfs", "fuse", "overlay", "NFS"}) {
    EXPECT_FALSE(LinuxDiskSession::isNetworkFileSystem(type)) << type;
  }
}

// A whole made-up machine read through the Linux session: mount points are
// real folders, so statfs and access answer for them.
class LinuxMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = machine_.root() + "/media/dj";
    for (const char* folder : {"Gig Set", "Sample Pack", "scratch", "music"}) {
      std::filesystem::create_directories(volumes_ + "/" + folder);
    }
    // The number 8:17 has to be the same in the sysfs link, the udev file name and the third field
    // of the mount table line, or the volume loses its description.
    machine_.addDevice("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
                       true);
    // The doubled backslashes put a literal \x20 in the file, as udev encodes a blank. The label
    // has to come out as "Gig Set".
    machine_.udev("8:17", "E:ID_FS_LABEL_ENC=Gig\\x20Set\nE:ID_MODEL_ENC=Ultra\\x20Fit\\x20\\x20\nE:ID_BUS=usb\n");
    machine_.addDevice("7:0", "virtual/block/loop0");
    // The backing file marks loop0 as a mounted image, which the tests expect to be typed "Virtual
    // Disk Image" and left out of the drive list.
    machine_.write(machine_.paths.sysfs + "/devices/virtual/block/loop0/loop/backing_file", "/tmp/pack.img\n");
    machine_.udev("7:0", "E:ID_FS_LABEL=Sample_Pack\n");

    // Blanks separate the fields of the table, so one inside a path must be written as \040: "Gig
    // Set" becomes Gig\040Set. Left as it is, it would split the mount point in two.
    auto escaped = [](std::string path) {
      std::string out;
      for (char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
      return out;
    };
    std::ostringstream table;
    table << "22 1 0:21 / /proc rw - proc proc rw\n"
          << "60 1 8:17 / " << escaped(volumes_ + "/Gig Set") << " rw - vfat /dev/sdb1 rw\n"
          << "61 1 7:0 / " << escaped(volumes_ + "/Sample Pack") << " rw - ext4 /dev/loop0 rw\n"
          << "62 1 0:70 / " << escaped(volumes_ + "/scratch") << " rw - tmpfs tmpfs rw\n"
          << "63 1 0:71 / " << escaped(volumes_ + "/music") << " rw - cifs //studio/music rw\n"
          << "64 1 8:17 /hosts " << escaped(volumes_ + "/hosts") << " rw - vfat /dev/sdb1 rw\n";
    // A regular file, unlike the folders made above, so the last table line describes a mount
    // whose target is a file.
    SysfsFixture::write(volumes_ + "/hosts", "127.0.0.1 localhost\n");
    machine_.paths.mountInfo = machine_.root() + "/mountinfo";
    SysfsFixture::write(machine_.paths.mountInfo, table.str());
  }

  // Every session the helper asks for gets the same copied paths and reads the fixture's files,
  // not those of the system.
  DriveHelper helper() const {
    const SystemPaths paths = machine_.paths;
    return DriveHelper(false, [paths] { return std::make_unique<LinuxDiskSession>(paths); });
  }

  SysfsFixture machine_;
  std::string volumes_;
};

TEST_F(LinuxMachine, ListsTheStickAndTheShareButNotImagesFilesOrVirtualFileSystems) {
  const auto drives = helper().getMacOSDrives();
  ASSERT_EQ(drives.size(), 2u);

  const auto& stick = drives[0];
  EXPECT_EQ(stick.volumePath, volumes_ + "/Gig Set");
  EXPECT_EQ(stick.name, "Gig Set");
  EXPECT_EQ(stick.type, "External HDD");
  EXPECT_FALSE(stick.isExternal) << "only folders under /Volumes/ count as external";
  EXPECT_FALSE(stick.isNetworkShare);
  EXPECT_TRUE(stick.isReadable);
  EXPECT_TRUE(stick.isWriteable);
  // The size is that of the file system under the temporary folder and differs between machines,
  // so only its sign and the order of free and available bytes can be checked.
  EXPECT_GT(stick.sizeBytes, 0u);
  EXPECT_GE(stick.freeBytes, stick.availableBytes);

  const auto& share = drives[1];
  EXPECT_EQ(share.volumePath, volumes_ + "/music");
  EXPECT_EQ(share.name, "Network Drive");
  EXPECT_EQ(share.type, "Network Drive");
  EXPECT_TRUE(share.isNetworkShare);
}

TEST_F(LinuxMachine, DescribesTheImageAndTheTmpfsByPath) {
  const auto image = helper().getMacOSDriveInfo(volumes_ + "/Sample Pack");
  EXPECT_EQ(image.name, "Sample_Pack") << "udev's plain label, when it has no encoded one";
  EXPECT_EQ(image.type, "Virtual Disk Image");

  // A tmpfs has no disk to describe, so name and type are empty. The filled volumePath tells this
  // result from a path that is no volume.
  const auto scratch = helper().getMacOSDriveInfo(volumes_ + "/scratch");
  EXPECT_EQ(scratch.volumePath, volumes_ + "/scratch");
  EXPECT_EQ(scratch.name, "");
  EXPECT_EQ(scratch.type, "");
  EXPECT_FALSE(scratch.isNetworkShare);

  // The path must equal the mount point character for character: one trailing slash is enough to
  // get an empty result.
  EXPECT_EQ(helper().getMacOSDriveInfo(volumes_ + "/Gig Set/").volumePath, "");
  EXPECT_EQ(helper().getMacOSDriveInfo(volumes_ + "/hosts").volumePath, "") << "a file bound over a file is no volume";
}

// Each call reads the table into memory of its own: calls on several threads
// at once see the same volumes.
TEST_F(LinuxMachine, OverlappingCallsOnThreadsAgree) {
  const DriveHelper shared = helper();
  // Sized before the threads start, so the references they hold stay valid, and each thread
  // appends to its own vector without a lock.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& paths : seen) {
    threads.emplace_back([&shared, &paths, this] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& drive : shared.getMacOSDrives()) paths.push_back(drive.name);
        paths.push_back(shared.getMacOSDriveInfo(volumes_ + "/Sample Pack").type);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& paths : seen) EXPECT_EQ(paths, seen.front());
  // Each of the 20 rounds adds two drive names and one type, 20 * 3 = 60. Index 0 is the stick, 1
  // the share and 2 the image's type.
  ASSERT_EQ(seen.front().size(), 60u);
  EXPECT_EQ(seen.front()[0], "Gig Set");
  EXPECT_EQ(seen.front()[2], "Virtual Disk Image");
}

}  // namespace
}  // namespace platterly
