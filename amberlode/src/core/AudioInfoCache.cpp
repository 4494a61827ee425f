/*
 * Pairs a list in order of use with a hash map from key to list node, so lookup, promotion and
 * eviction need no scan of the list. Both containers change under one lock, and a node and its map
 * entry are removed together, so no map iterator is left dangling.
 */
#include "AudioInfoCache.h"

namespace amberlode {

std::mutex& AudioInfoCache::mutex_() {
  static std::mutex mutex;
  return mutex;
}

std::list<AudioInfoCache::Entry>& AudioInfoCache::lru_() {
  static std::list<Entry> lru;
  return lru;
}

std::unordered_map<std::string, std::list<AudioInfoCache::Entry>::iterator>& AudioInfoCache::map_() {
  static std::unordered_map<std::string, std::list<Entry>::iterator> map = [] {
    std::unordered_map<std::string, std::list<Entry>::iterator> made;
    made.max_load_factor(1.0f);
    return made;
  }();
  return map;
}

std::string AudioInfoCache::key(const std::string& path, int32_t sampleRate) {
  return path + "|" + std::to_string(sampleRate);
}

void AudioInfoCache::put(const std::string& path, int32_t sampleRate, std::shared_ptr<AudioInformation> info) {
  std::string k = key(path, sampleRate);
  std::lock_guard<std::mutex> lock(mutex_());
  auto& lru = lru_();
  auto& map = map_();
  if (auto found = map.find(k); found != map.end()) {
    lru.erase(found->second);
    map.erase(found);
  }
  lru.push_front(Entry{k, std::move(info)});
  map.emplace(std::move(k), lru.begin());
  // The map entry goes first, since its key is read from the node that pop_back destroys.
  while (lru.size() > maxEntries) {
    map.erase(lru.back().key);
    lru.pop_back();
  }
}

std::shared_ptr<AudioInformation> AudioInfoCache::get(const std::string& path, int32_t sampleRate) {
  const std::string k = key(path, sampleRate);
  std::lock_guard<std::mutex> lock(mutex_());
  auto& map = map_();
  const auto found = map.find(k);
  if (found == map.end()) return nullptr;
  auto& lru = lru_();
  // Splicing relinks the node without copying it, so the iterator held in the map stays valid.
  lru.splice(lru.begin(), lru, found->second);
  return found->second->info;
}

}  // namespace amberlode
