#pragma once

#include <map>
#include <memory>
#include <utility>

#include "BlockDevices.h"
#include "DiskSession.h"

namespace platterly {

// Disks as Linux shows them: the mount table from mountinfo, statistics from
// statfs, descriptions from sysfs and udev. Each call reads afresh into
// memory owned by the caller (a device's description once per session), so
// sessions on different threads need no lock.
class LinuxDiskSession : public DiskSession {
 public:
  explicit LinuxDiskSession(SystemPaths paths = {});

  std::vector<MountEntry> mountTable() override;
  FileSystemStatistics statistics(const MountEntry& entry) override;
  std::optional<DiskReference> createDisk(const FileSystemStatistics& fs) override;
  std::optional<DiskDescription> copyDescription(const DiskReference& disk) override;
  bool isAccessible(const std::string& path, int mode) override;

  // What the mount table alone says of a mount (names, device, locality),
  // every count zero.
  static FileSystemStatistics mountTableStatistics(const MountEntry& entry);
  // File systems whose data lives on another machine.
  static bool isNetworkFileSystem(const std::string& fileSystemType);

 private:
  // The description of one block device, read once per session: binds and
  // containers mount one device at many places, and reading its label means
  // reading its superblock where no udev database has it.
  std::optional<DiskDescription> describe(uint32_t major, uint32_t minor);

  SystemPaths paths_;
  std::map<std::pair<uint32_t, uint32_t>, std::optional<DiskDescription>> described_;
};

}  // namespace platterly
