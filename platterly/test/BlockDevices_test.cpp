/*
 * Checks how a block device's number leads to its protocol, model and volume name, and how udev's
 * database files are read and decoded on the way. Each test builds its own SysfsFixture, fills its
 * sysfs tree, udev entries or device images as needed, and hands the fixture's paths to the
 * functions under test. The superblock test also runs the mkfs.ext4 and blkid commands.
 */
#include "BlockDevices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "SysfsFixture.h"
#include "CommandOutput.h"

namespace platterly {
namespace {

using testing::SysfsFixture;
using mixloom_test::commandOutput;

TEST(UdevValues, DecodesHexEscapes) {
  EXPECT_EQ(decodeUdevValue(R"(Mix\x20Archive)"), "Mix Archive");
  // An escape takes exactly two hex digits: the b after \x2f and the c after \x5c are hex digits
  // too, yet stay letters. The decoded backslash starts no new escape.
  EXPECT_EQ(decodeUdevValue(R"(a\x2fb\x5cc)"), "a/b\\c");
  EXPECT_EQ(decodeUdevValue(R"(\xc3\xa9)"), "\xc3\xa9");
  // One digit before a blank, two letters that are not hex and a backslash at the end form no
  // escape, so the text stays as it is.
  EXPECT_EQ(decodeUdevValue(R"(keep\x2 \xzz\)"), R"(keep\x2 \xzz\)");
}

TEST(UdevValues, ReadsOnlyPropertyLines) {
  SysfsFixture machine;
  machine.udev("8:17", "S:disk/by-label/Gig\nE:ID_FS_LABEL=Gig_Set\nE:ID_FS_LABEL_ENC=Gig\\x20Set\nE:ID_BUS=usb\n"
                       "G:systemd\nE:BROKEN\nE:EMPTY=\n");
  const auto properties = readUdevProperties(machine.paths.udevData + "/b8:17");
  // Four of the seven lines count: S: and G: lines are no properties and E:BROKEN has no equals
  // sign, while E:EMPTY= is kept with an empty value.
  EXPECT_EQ(properties.size(), 4u);
  // Reading leaves the escapes in place; decodeUdevValue is a separate step.
  EXPECT_EQ(properties.at("ID_FS_LABEL_ENC"), "Gig\\x20Set");
  EXPECT_EQ(properties.at("EMPTY"), "");
  // A device without a database file gives an empty map, not an error.
  EXPECT_TRUE(readUdevProperties(machine.paths.udevData + "/b1:1").empty());
}

TEST(BlockDevices, TransportsGiveTheProtocolAndUdevOrSysfsTheModel) {
  SysfsFixture machine;
  machine.addDevice("8:0", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb");
  machine.write(machine.paths.sysfs + "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
                "6:0:0:0/block/sdb/device/model", "Ultra Fit       \n");
  machine.addDevice("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
                    true);
  // The encoded model wins over ID_MODEL, where the blank is an underscore, and over the sysfs
  // file: the expected text ends in exactly the two blanks of \x20\x20.
  machine.udev("8:17", "E:ID_FS_LABEL=Gig_Set\nE:ID_FS_LABEL_ENC=Gig\\x20Set\nE:ID_MODEL=Ultra_Fit\n"
                       "E:ID_MODEL_ENC=Ultra\\x20Fit\\x20\\x20\nE:ID_BUS=usb\n");
  // With no udev entry, the model comes from the device folder of sda, the disk above the
  // partition, and loses its line feed.
  machine.addDevice("8:1", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", true);
  machine.write(machine.paths.sysfs + "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/"
                "device/model", "WDC WD40EFRX-68N\n");
  machine.addDevice("179:1", "platform/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", true);
  machine.write(machine.paths.sysfs + "/devices/platform/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/"
                "device/name", "SD64G\n");
  machine.write(machine.paths.sysfs + "/devices/platform/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/"
                "device/type", "SD\n");
  // The path has the same shape as the card's above, so device/type has to tell them apart: SD
  // gives Secure Digital, MMC gives no protocol.
  machine.addDevice("179:33", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1/mmcblk1p1", true);
  machine.write(machine.paths.sysfs + "/devices/platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1/"
                "device/type", "MMC\n");
  machine.write(machine.paths.sysfs + "/devices/platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1/"
                "device/name", "DG4016\n");
  machine.addDevice("259:2", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p2", true);
  // Without the _ENC forms the plain ID_MODEL and ID_FS_LABEL are used.
  machine.udev("259:2", "E:ID_MODEL=Samsung SSD 980 1TB\nE:ID_FS_LABEL=root\n");
  machine.addDevice("7:3", "virtual/block/loop3");
  machine.write(machine.paths.sysfs + "/devices/virtual/block/loop3/loop/backing_file", "/tmp/set.img\n");
  // A loop device with a backing file has the model Disk Image whatever ID_MODEL says, but its
  // label still comes from udev.
  machine.udev("7:3", "E:ID_FS_LABEL_ENC=Sample\\x20Pack\nE:ID_MODEL=ignored\n");
  machine.addDevice("254:0", "pci0000:00/0000:00:02.0/virtio1/block/vda");

  struct Expected {
    const char* number;
    std::optional<std::string> protocol, model, name;
  };
  const Expected cases[] = {
      {"8:17", "USB", "Ultra Fit  ", "Gig Set"},
      {"8:1", "SATA", "WDC WD40EFRX-68N", std::nullopt},
      {"179:1", "Secure Digital", "SD64G", std::nullopt},
      {"179:33", std::nullopt, "DG4016", std::nullopt},
      {"259:2", "NVMe", "Samsung SSD 980 1TB", "root"},
      {"7:3", "Virtual Interface", "Disk Image", "Sample Pack"},
      {"254:0", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Expected& c : cases) {
    const std::string number = c.number;
    const auto colon = number.find(':');
    const auto description = describeBlockDevice(machine.paths, std::stoul(number.substr(0, colon)),
                                                 std::stoul(number.substr(colon + 1)));
    ASSERT_TRUE(description) << number;
    EXPECT_EQ(description->deviceProtocol, c.protocol) << number;
    EXPECT_EQ(description->deviceModel, c.model) << number;
    EXPECT_EQ(description->volumeName, c.name) << number;
  }
  // A number that was not added has no description at all, unlike 254:0, which has one with all
  // three fields empty.
  EXPECT_FALSE(describeBlockDevice(machine.paths, 8, 99));
}

// The path of a sysfs folder says nothing by the names of the folders that
// hold the whole tree.
TEST(BlockDevices, OnlyTheDevicePathInsideSysfsDecidesTheTransport) {
  SysfsFixture machine;
  machine.paths.sysfs = machine.root() + "/usb3/nvme/sys";
  std::filesystem::create_directories(machine.paths.sysfs + "/dev/block");
  const std::string folder = machine.paths.sysfs + "/devices/virtual/block/zram0";
  std::filesystem::create_directories(folder);
  // Two levels up from dev/block is the sysfs root, so the link resolves inside the fixture.
  std::filesystem::create_directory_symlink("../../devices/virtual/block/zram0",
                                            machine.paths.sysfs + "/dev/block/253:0");
  const auto description = describeBlockDevice(machine.paths, 253, 0);
  ASSERT_TRUE(description);
  EXPECT_FALSE(description->deviceProtocol);
}

// Without udev's database the label comes from the file system itself; blkid
// reads the same superblock.
TEST(BlockDevices, ReadsTheLabelFromTheSuperblockWithoutUdev) {
  SysfsFixture machine;
  // A plain file under the device's name stands in for the block device.
  const std::string image = machine.paths.devices + "/loop5";
  const std::string make =
      "truncate -s 4M '" + image + "' && mkfs.ext4 -q -F -L 'Mix Archive' '" + image + "' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  machine.addDevice("7:5", "virtual/block/loop5");
  const auto description = describeBlockDevice(machine.paths, 7, 5);
  ASSERT_TRUE(description);
  const auto fromBlkid = commandOutput("blkid -s LABEL -o value '" + image + "'", "blkid");
  ASSERT_TRUE(fromBlkid);
  EXPECT_EQ(description->volumeName.value_or("") + "\n", *fromBlkid);
  EXPECT_EQ(description->volumeName, "Mix Archive");

  SysfsFixture unlabelled;
  const std::string blank = unlabelled.paths.devices + "/loop6";
  // A file grown by truncate reads as zeros, so it holds no superblock; the device is still
  // described, only without a name.
  ASSERT_EQ(std::system(("truncate -s 1M '" + blank + "'").c_str()), 0);
  unlabelled.addDevice("7:6", "virtual/block/loop6");
  const auto none = describeBlockDevice(unlabelled.paths, 7, 6);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->volumeName);
}

}  // namespace
}  // namespace platterly
