/*
 * Implements the disk session with Linux calls. mountTable supplies the entries, statistics adds
 * the figures of one mount, createDisk keeps only its source and device number, and
 * copyDescription resolves those to a block device through describe. Descriptions are cached in
 * the session, which makes an instance stateful; DriveHelper opens a new one for each query, so
 * nothing cached there outlives the query.
 */
#include "LinuxDiskSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "MountInfo.h"

namespace platterly {

LinuxDiskSession::LinuxDiskSession(SystemPaths paths) : paths_(std::move(paths)) {}

std::vector<MountEntry> LinuxDiskSession::mountTable() {
  std::vector<MountEntry> table = readMountInfo(paths_.mountInfo);
  // Containers bind single files (/etc/hosts, ...) from the host's disk; a
  // file is no volume. The check uses cached attributes and triggers no
  // automount, so a dead server or an autofs point does not make it wait.
  std::vector<MountEntry> volumes;
  volumes.reserve(table.size());
  for (MountEntry& entry : table) {
    struct statx attributes;
    const int flags = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;
    // An entry is dropped only when its type is known and is not a directory. If statx fails or
    // leaves the type out, the mount stays in the table.
    if (::statx(AT_FDCWD, entry.mountPoint.c_str(), flags, STATX_TYPE, &attributes) == 0 &&
        (attributes.stx_mask & STATX_TYPE) != 0 && !S_ISDIR(attributes.stx_mode)) {
      continue;
    }
    volumes.push_back(std::move(entry));
  }
  return volumes;
}

bool LinuxDiskSession::isNetworkFileSystem(const std::string& fileSystemType) {
  // The size must equal the number of names: a larger one would leave null pointers that the
  // comparison below reads. Names match exactly, so a plain "fuse" mount counts as local.
  static const std::array<const char*, 15> kNetworkTypes = {
      "nfs",  "nfs4",      "cifs",           "smb3",       "smbfs",     "afpfs", "ncpfs",      "afs",
      "ceph", "glusterfs", "fuse.glusterfs", "fuse.sshfs", "fuse.rclone", "9p",  "fuse.davfs2"};
  for (const char* type : kNetworkTypes) {
    if (fileSystemType == type) return true;
  }
  return false;
}

// Uses the mount table alone and makes no system call, so names, source and device number survive
// when statfs fails.
FileSystemStatistics LinuxDiskSession::mountTableStatistics(const MountEntry& entry) {
  FileSystemStatistics fs;
  fs.f_fstypename = entry.fileSystemType;
  fs.f_mntonname = entry.mountPoint;
  fs.f_mntfromname = entry.source;
  fs.deviceMajor = entry.deviceMajor;
  fs.deviceMinor = entry.deviceMinor;
  fs.local = !isNetworkFileSystem(entry.fileSystemType);
  return fs;
}

FileSystemStatistics LinuxDiskSession::statistics(const MountEntry& entry) {
  FileSystemStatistics fs = mountTableStatistics(entry);

  struct statfs raw;
  if (::statfs(entry.mountPoint.c_str(), &raw) == 0) {
    // Linux counts blocks in fragments (f_frsize); its f_bsize is only the
    // preferred transfer size.
    fs.f_bsize = static_cast<uint32_t>(raw.f_frsize != 0 ? raw.f_frsize : raw.f_bsize);
    fs.f_iosize = static_cast<int32_t>(raw.f_bsize);
    fs.f_blocks = raw.f_blocks;
    fs.f_bfree = raw.f_bfree;
    fs.f_bavail = raw.f_bavail;
    fs.f_files = raw.f_files;
    fs.f_ffree = raw.f_ffree;
    // The C library's f_fsid is an opaque structure, so its bytes are copied instead of its
    // members.
    std::memcpy(fs.f_fsid, &raw.f_fsid, sizeof fs.f_fsid);
    fs.f_type = static_cast<uint32_t>(raw.f_type);
    fs.f_flags = static_cast<uint64_t>(raw.f_flags);
  }
  struct stat owner;
  // statfs does not report an owner. If stat fails, f_owner stays 0, the same value as for root.
  if (::stat(entry.mountPoint.c_str(), &owner) == 0) fs.f_owner = owner.st_uid;
  return fs;
}

std::optional<DiskReference> LinuxDiskSession::createDisk(const FileSystemStatistics& fs) {
  // Sources such as "tmpfs" still give a reference; copyDescription is where they turn out to have
  // no disk.
  if (fs.f_mntfromname.empty()) return std::nullopt;
  return DiskReference{fs.f_mntfromname, fs.deviceMajor, fs.deviceMinor};
}

std::optional<DiskDescription> LinuxDiskSession::copyDescription(const DiskReference& disk) {
  // Major number 0 marks anonymous devices, which have no block device entry in sysfs.
  if (disk.deviceMajor != 0) {
    if (auto description = describe(disk.deviceMajor, disk.deviceMinor)) return description;
  }
  // File systems such as btrfs report an anonymous device number for their
  // files; the source then still names the block device.
  struct stat source;
  // The leading slash keeps names like "none" from being looked up in the working directory.
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  if (disk.source.rfind('/', 0) == 0 && ::stat(disk.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
    return describe(major(source.st_rdev), minor(source.st_rdev));
  }
  return std::nullopt;
}

std::optional<DiskDescription> LinuxDiskSession::describe(uint32_t major, uint32_t minor) {
  const auto key = std::make_pair(major, minor);
  const auto known = described_.find(key);
  // A cached result may be an empty one, so a device that sysfs does not know is also looked up
  // just once per session, however many mounts share it.
  if (known != described_.end()) return known->second;
  return described_.emplace(key, describeBlockDevice(paths_, major, minor)).first->second;
}

// access(2) checks with the real user ID, not the effective one.
bool LinuxDiskSession::isAccessible(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

DiskSessionFactory systemDiskSessionFactory() {
  return [] { return std::make_unique<LinuxDiskSession>(); };
}

}  // namespace platterly
