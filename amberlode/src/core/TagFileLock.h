#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

namespace amberlode {

// What tells one state of a file from another: another program that edits
// it in place changes its size or modification time, one that replaces it
// changes the inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  static FileIdentity of(const struct stat& status);
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Serialises tag work on one file across threads: TagLib rewrites a file in
// place, so two writers (or a reader during a write) on the same file would
// lose updates or see a torn file. Paths naming the same file (symbolic
// links, "..", relative forms) share one lock through the canonical path.
// Any thread; held for the lifetime of the object.
//
// A writer also takes the file's advisory lock (flock), so that writers in
// other processes wait for each other's read-change-replace instead of one
// replacing the other's result. Programs that take no lock are caught by
// the identity check instead (see unchanged).
class TagFileLock {
 public:
  // The in-process lock alone, for reads.
  explicit TagFileLock(const std::string& path);

  // The in-process lock and the exclusive advisory lock on the regular file
  // `resolved` (a path without links) names, opened for reading. Waits for
  // another holder up to a bound; `error` (empty on success) says why the
  // lock was not taken.
  TagFileLock(const std::string& path, const std::string& resolved, std::string& error);
  ~TagFileLock();

  TagFileLock(const TagFileLock&) = delete;
  TagFileLock& operator=(const TagFileLock&) = delete;

  // The locked file, open for reading (-1 without a file lock).
  int descriptor() const { return fd; }
  // The file as it was when the lock was taken.
  const struct stat& status() const { return held; }
  // Whether `resolved` still names the locked file, unchanged since the
  // lock was taken.
  bool unchanged() const;

  static constexpr int kWaitSeconds = 60;

 private:
  std::string resolved;
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
  int fd = -1;
  struct stat held {};
};

}  // namespace amberlode
