#include "TagFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "Messages.h"

namespace amberlode {

namespace {

std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A file that cannot be resolved cannot be opened either; the open fails
  // under whatever lock this path gets.
  return path;
}

std::shared_ptr<std::mutex> mutexFor(const std::string& canonical) {
  static std::mutex registryMutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> guard(registryMutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  std::weak_ptr<std::mutex>& slot = registry[canonical];
  std::shared_ptr<std::mutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds sinceModified(const struct stat& status) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec - status.st_mtim.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - status.st_mtim.tv_nsec);
}

// File times come from a clock that advances in ticks of a few
// milliseconds, so an edit in the same tick as the one before it may leave
// the time as it was. Once the last edit is this far back, any later one
// shows.
constexpr std::chrono::milliseconds kTimeTick{50};
constexpr int kSettleRounds = 20;
constexpr std::chrono::milliseconds kPoll{5};

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  identity.modified = status.st_mtim;
  identity.changed = status.st_ctim;
  return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

TagFileLock::TagFileLock(const std::string& path) : mutex(mutexFor(canonicalPath(path))), lock(*mutex) {}

TagFileLock::TagFileLock(const std::string& path, const std::string& resolvedPath, std::string& error)
    : resolved(resolvedPath), mutex(mutexFor(canonicalPath(path))), lock(*mutex) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  for (;;) {
    fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      error = texts::originalNotRead(std::strerror(errno));
      return;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        // A file system without advisory locks still gets the identity check.
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        fd = -1;
        error = texts::fileLockedTooLong(kWaitSeconds);
        return;
      }
      std::this_thread::sleep_for(kPoll);
    }
    // A writer that held the lock before us may have renamed its result over
    // the file we opened: then the lock to take is the new file's.
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(resolved.c_str(), &named) != 0) {
      error = texts::originalNotRead(std::strerror(errno));
      ::close(fd);
      fd = -1;
      return;
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) break;
    ::close(fd);
    fd = -1;
  }
  for (int round = 0; round < kSettleRounds; ++round) {
    const auto age = sinceModified(held);
    if (age >= kTimeTick) break;
    std::this_thread::sleep_for(kTimeTick - std::max(age, std::chrono::nanoseconds(0)));
    if (::fstat(fd, &held) != 0) break;
  }
}

TagFileLock::~TagFileLock() {
  if (fd >= 0) ::close(fd);
}

bool TagFileLock::unchanged() const {
  if (fd < 0) return false;
  struct stat now {};
  return ::stat(resolved.c_str(), &now) == 0 && FileIdentity::of(now) == FileIdentity::of(held);
}

}  // namespace amberlode
