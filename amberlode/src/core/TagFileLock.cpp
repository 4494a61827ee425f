#include "TagFileLock.h"

#include <climits>
#include <cstdlib>
#include <unordered_map>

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

}  // namespace

TagFileLock::TagFileLock(const std::string& path) : mutex(mutexFor(canonicalPath(path))), lock(*mutex) {}

}  // namespace amberlode
