/*
 * Replaces the running machine in tests: the mount table still comes from a file, while block
 * counts, disk descriptions and read access come from one FixtureMachine. A disk made from a
 * mount's statistics carries the mount source, and that source is the key its description is then
 * looked up by.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DiskSession.h"
#include "LinuxDiskSession.h"
#include "MountInfo.h"

namespace platterly::testing {

// A machine made of a fixture mount table and descriptions keyed by mount
// source: the helper's rules can be driven through volumes this machine
// does not have.
struct FixtureMachine {
  std::string mountInfoPath;
  std::map<std::string, DiskDescription> descriptions;  // by mount source
  std::set<std::string> unreadable;                     // mount points
  uint32_t blockSize = 4096;
  uint64_t blocks = 1000;
  uint64_t freeBlocks = 400;
  uint64_t availableBlocks = 300;
};

class FixtureDiskSession : public DiskSession {
 public:
  explicit FixtureDiskSession(FixtureMachine machine) : machine_(std::move(machine)) {}

  std::vector<MountEntry> mountTable() override { return readMountInfo(machine_.mountInfoPath); }

  // Takes what LinuxDiskSession derives from the entry, then gives every mount the same four block
  // figures. With the defaults that is 1000 * 4096 = 4,096,000 bytes in total and 300 * 4096 =
  // 1,228,800 available.
  FileSystemStatistics statistics(const MountEntry& entry) override {
    FileSystemStatistics fs = LinuxDiskSession::mountTableStatistics(entry);
    fs.f_bsize = machine_.blockSize;
    fs.f_blocks = machine_.blocks;
    fs.f_bfree = machine_.freeBlocks;
    fs.f_bavail = machine_.availableBlocks;
    return fs;
  }

  std::optional<DiskReference> createDisk(const FileSystemStatistics& fs) override {
    if (fs.f_mntfromname.empty()) return std::nullopt;
    return DiskReference{fs.f_mntfromname, fs.deviceMajor, fs.deviceMinor};
  }

  std::optional<DiskDescription> copyDescription(const DiskReference& disk) override {
    const auto found = machine_.descriptions.find(disk.source);
    if (found == machine_.descriptions.end()) return std::nullopt;
    return found->second;
  }

  // The mode is ignored: a path in `unreadable` fails for reading and writing alike, and every
  // other path passes, whether or not it exists.
  bool isAccessible(const std::string& path, int) override { return machine_.unreadable.count(path) == 0; }

 private:
  FixtureMachine machine_;
};

// The lambda holds its own copy of the machine, so it may outlive the argument, and later changes
// to that don't reach its sessions.
inline DiskSessionFactory fixtureFactory(const FixtureMachine& machine) {
  return [machine] { return std::make_unique<FixtureDiskSession>(machine); };
}

}  // namespace platterly::testing
