#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "BlockDevices.h"
#include "TempFolder.h"

namespace platterly::testing {

// A sysfs, udev database and /dev of a made-up machine, in a temporary
// folder removed afterwards.
class SysfsFixture {
 public:
  SysfsFixture() {
    paths.sysfs = folder_.path("sys");
    paths.udevData = folder_.path("udev");
    paths.devices = folder_.path("dev");
    std::filesystem::create_directories(paths.sysfs + "/dev/block");
    std::filesystem::create_directories(paths.udevData);
    std::filesystem::create_directories(paths.devices);
  }

  // A block device at devices/<devicePath> (relative to /sys/devices) with
  // its number linked from /sys/dev/block; returns its folder.
  std::string addDevice(const std::string& number, const std::string& devicePath, bool partition = false) {
    const std::string folder = paths.sysfs + "/devices/" + devicePath;
    std::filesystem::create_directories(folder);
    write(folder + "/uevent", "MAJOR=x\nDEVNAME=" + std::filesystem::path(folder).filename().string() + "\n");
    if (partition) write(folder + "/partition", "1\n");
    std::filesystem::create_directory_symlink("../../devices/" + devicePath, paths.sysfs + "/dev/block/" + number);
    return folder;
  }

  void udev(const std::string& number, const std::string& lines) { write(paths.udevData + "/b" + number, lines); }

  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  const std::string& root() const { return folder_.path(); }

  SystemPaths paths;

 private:
  mixloom_test::TempFolder folder_{"platterly-sysfs"};
};

}  // namespace platterly::testing
