#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "AudioInformation.h"

namespace amberlode {

// The process-wide cache of frame indexes built from files, keyed by the
// path exactly as given and the output rate ("path|rate"). Holds at most
// maxEntries and evicts the least recently used (by put or get). Shares
// ownership: eviction drops only the cache's reference.
//
// Every operation takes the cache's mutex for its whole length; no index is
// ever built under it. Callable from any thread.
class AudioInfoCache {
 public:
  struct Entry {
    std::string key;
    std::shared_ptr<AudioInformation> info;
  };

  static constexpr size_t maxEntries = 100;

  AudioInfoCache() = delete;

  // Inserts or replaces the index of (path, sampleRate) as the most recent entry.
  static void put(const std::string& path, int32_t sampleRate, std::shared_ptr<AudioInformation> info);
  // The index of (path, sampleRate), made the most recent entry; empty when absent.
  static std::shared_ptr<AudioInformation> get(const std::string& path, int32_t sampleRate);

  static std::string key(const std::string& path, int32_t sampleRate);

 private:
  static std::mutex& mutex_();
  static std::list<Entry>& lru_();
  static std::unordered_map<std::string, std::list<Entry>::iterator>& map_();
};

}  // namespace amberlode
