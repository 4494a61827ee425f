#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "DiskSession.h"

namespace platterly {

// Where the machine keeps what it knows of its block devices; tests point
// these at fixture trees.
struct SystemPaths {
  std::string mountInfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";
  std::string udevData = "/run/udev/data";  // udev's database, absent where no udev daemon runs
  std::string devices = "/dev";
};

// udev writes unsafe bytes of a value as "\xNN"; this undoes that.
std::string decodeUdevValue(const std::string& value);

// The "E:KEY=value" properties of one udev database file; empty when there
// is none.
std::map<std::string, std::string> readUdevProperties(const std::string& path);

// The volume name, device protocol and model of the block device
// major:minor, from udev's database where it has the device and from sysfs;
// none when sysfs does not know the device.
//   protocol: "Virtual Interface" for loop devices (model "Disk Image"),
//   "USB", "Secure Digital" (SD card slots), "SATA", "NVMe"; absent for
//   other transports and for soldered eMMC.
//   volume name: udev's file-system label, else the label in the file
//   system's superblock (readable only with access to the device node).
std::optional<DiskDescription> describeBlockDevice(const SystemPaths& paths, uint32_t major, uint32_t minor);

}  // namespace platterly
