#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platterly {

// One line of the mount table, as the platform lists it. Texts are decoded
// (no escape sequences left).
struct MountEntry {
  std::string mountPoint;
  std::string source;          // device path, "//host/share", "none", ...
  std::string fileSystemType;  // "ext4", "cifs", ...
  uint32_t deviceMajor = 0;    // the st_dev of files on the mount
  uint32_t deviceMinor = 0;
};

// The statistics of one mounted file system, with the field names of the
// BSD statfs record that DriveHelper reads. Block counts are in units of
// f_bsize bytes.
struct FileSystemStatistics {
  uint32_t f_bsize = 0;   // the unit of the block counts
  int32_t f_iosize = 0;   // preferred transfer size
  uint64_t f_blocks = 0;
  uint64_t f_bfree = 0;
  uint64_t f_bavail = 0;  // free blocks usable without privilege
  uint64_t f_files = 0;
  uint64_t f_ffree = 0;
  int32_t f_fsid[2] = {0, 0};
  uint32_t f_owner = 0;   // owner of the mount point
  uint32_t f_type = 0;    // the file system's magic number
  uint64_t f_flags = 0;   // mount flags as the platform reports them
  bool local = true;      // not served over a network
  std::string f_fstypename;
  std::string f_mntonname;
  std::string f_mntfromname;
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
};

// Names the disk behind a mount, without looking at it yet.
struct DiskReference {
  std::string source;
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
};

// What the platform knows of a disk. An absent value is a key the platform
// did not report, which is not the same as an empty text.
struct DiskDescription {
  std::optional<std::string> volumeName;
  std::optional<std::string> deviceProtocol;
  std::optional<std::string> deviceModel;
};

// The machine's disks, as one caller sees them during one call. Every call
// returns copies owned by the caller, so sessions of different threads never
// share a buffer. Worker threads only: reads may block on slow mounts.
class DiskSession {
 public:
  virtual ~DiskSession() = default;

  // The mounted file systems, in mount-table order; empty when the table
  // cannot be read.
  virtual std::vector<MountEntry> mountTable() = 0;
  // Statistics read now; counts stay zero when the file system refuses.
  virtual FileSystemStatistics statistics(const MountEntry& entry) = 0;
  // The disk that backs the mount, or none when the mount names no source.
  virtual std::optional<DiskReference> createDisk(const FileSystemStatistics& fs) = 0;
  // The disk's description, or none when the source is not a block device.
  virtual std::optional<DiskDescription> copyDescription(const DiskReference& disk) = 0;
  // access(2) with R_OK or W_OK.
  virtual bool isAccessible(const std::string& path, int mode) = 0;
};

// Creates a session, or returns null when the platform cannot give one.
using DiskSessionFactory = std::function<std::unique_ptr<DiskSession>()>;

// The machine's own disks; defined by the platform library the build links.
DiskSessionFactory systemDiskSessionFactory();

}  // namespace platterly
