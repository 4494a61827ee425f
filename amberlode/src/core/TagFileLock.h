#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace amberlode {

// Serialises tag work on one file across threads: TagLib rewrites a file in
// place, so two writers (or a reader during a write) on the same file would
// lose updates or see a torn file. Paths naming the same file (symbolic
// links, "..", relative forms) share one lock through the canonical path.
// Any thread; held for the lifetime of the object.
class TagFileLock {
 public:
  explicit TagFileLock(const std::string& path);

  TagFileLock(const TagFileLock&) = delete;
  TagFileLock& operator=(const TagFileLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
};

}  // namespace amberlode
