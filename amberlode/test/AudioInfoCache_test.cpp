/*
 * Exercises a bounded, least-recently-used cache that maps a path and a target rate to a shared
 * frame index. The calls are static, so entries put by one test are still there when the next one
 * runs. Each test therefore works with paths of its own and puts maxEntries fresh keys when it
 * needs a known state. Results are judged by pointer identity and use counts, because what matters
 * is who holds an index and not what is in it.
 */
#include "AudioInfoCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;

namespace {

// One small index serves every key: the cache never looks inside.
std::shared_ptr<AudioInformation> sampleIndex() {
  // The function-local static is built on the first call and shared afterwards, so the fixture is
  // indexed once however many keys refer to it.
  static const auto index = std::make_shared<AudioInformation>(fixture("stereo_44100.flac"), 44100);
  return index;
}

// The file need not exist, as the path serves only as text: pathOf("evict", 0) gives
// "/lru/evict/0.mp3".
std::string pathOf(const std::string& prefix, size_t i) { return "/lru/" + prefix + "/" + std::to_string(i) + ".mp3"; }

}  // namespace

TEST(AudioInfoCache, KeyIsThePathAsGivenAndTheRate) {
  EXPECT_EQ(AudioInfoCache::key("/music/a.mp3", 44100), "/music/a.mp3|44100");
  EXPECT_EQ(AudioInfoCache::key("a.mp3", -8000), "a.mp3|-8000");
  const auto index = sampleIndex();
  AudioInfoCache::put("/music/./a.mp3", 44100, index);
  EXPECT_EQ(AudioInfoCache::get("/music/./a.mp3", 44100), index);
  EXPECT_EQ(AudioInfoCache::get("/music/a.mp3", 44100), nullptr) << "paths are not normalised";
  EXPECT_EQ(AudioInfoCache::get("/music/./a.mp3", 48000), nullptr);
}

TEST(AudioInfoCache, TheHundredAndFirstPutEvictsTheLeastRecentlyUsed) {
  const auto index = sampleIndex();
  // As many new keys as the cache can hold push out whatever earlier tests left, so from here on
  // it holds exactly this set.
  for (size_t i = 0; i < AudioInfoCache::maxEntries; ++i) AudioInfoCache::put(pathOf("evict", i), 44100, index);
  for (size_t i = 0; i < AudioInfoCache::maxEntries; ++i) {
    ASSERT_NE(AudioInfoCache::get(pathOf("evict", i), 44100), nullptr) << i;
  }
  // The gets above touched the entries in order, so 0 is again the oldest.
  AudioInfoCache::put(pathOf("evict", AudioInfoCache::maxEntries), 44100, index);
  EXPECT_EQ(AudioInfoCache::get(pathOf("evict", 0), 44100), nullptr);
  for (size_t i = 1; i <= AudioInfoCache::maxEntries; ++i) {
    EXPECT_NE(AudioInfoCache::get(pathOf("evict", i), 44100), nullptr) << i;
  }
}

TEST(AudioInfoCache, AGetSavesAnEntryFromEviction) {
  const auto index = sampleIndex();
  for (size_t i = 0; i < AudioInfoCache::maxEntries; ++i) AudioInfoCache::put(pathOf("save", i), 44100, index);
  // From oldest to newest the order is now 1, 2, ... maxEntries - 1, 0, so the next put must drop
  // entry 1.
  ASSERT_NE(AudioInfoCache::get(pathOf("save", 0), 44100), nullptr);
  AudioInfoCache::put(pathOf("save", AudioInfoCache::maxEntries), 44100, index);
  EXPECT_NE(AudioInfoCache::get(pathOf("save", 0), 44100), nullptr) << "the get made it the most recent";
  EXPECT_EQ(AudioInfoCache::get(pathOf("save", 1), 44100), nullptr) << "the oldest untouched entry went instead";
}

TEST(AudioInfoCache, PutReplacesAndEvictionOnlyDropsTheCachesReference) {
  // Two objects of this test's own instead of sampleIndex(), because the use counts below must not
  // include holders elsewhere.
  const auto first = std::make_shared<AudioInformation>(fixture("stereo_44100.flac"), 44100);
  const auto second = std::make_shared<AudioInformation>(fixture("stereo_44100.flac"), 44100);
  AudioInfoCache::put("/replace.flac", 44100, first);
  AudioInfoCache::put("/replace.flac", 44100, second);
  EXPECT_EQ(AudioInfoCache::get("/replace.flac", 44100), second);
  EXPECT_EQ(first.use_count(), 1) << "the replaced index is no longer held";

  // The flood pushes out "/replace.flac" and holds only first, which leaves the local variable as
  // the sole owner of second.
  for (size_t i = 0; i < AudioInfoCache::maxEntries; ++i) AudioInfoCache::put(pathOf("flood", i), 44100, first);
  EXPECT_EQ(AudioInfoCache::get("/replace.flac", 44100), nullptr);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_FALSE(second->getFrames().empty()) << "a holder keeps using an evicted index";
}

TEST(AudioInfoCache, ConcurrentPutsAndGetsKeepTheBound) {
  const auto index = sampleIndex();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; index can be a
    // reference since the threads are joined before it goes out of scope.
    threads.emplace_back([t, &index] {
      for (size_t i = 0; i < 300; ++i) {
        AudioInfoCache::put(pathOf("threads" + std::to_string(t), i), 44100, index);
        // This key was put earlier by the same thread but may already have been evicted by the
        // other threads, so the result is not checked.
        AudioInfoCache::get(pathOf("threads" + std::to_string(t), i / 2), 44100);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  size_t present = 0;
  for (int t = 0; t < 4; ++t) {
    // A get that misses adds nothing, so counting does not disturb the cache. The threads put 1200
    // distinct keys, more than the bound, so fewer hits than maxEntries would mean lost entries
    // and more would mean a broken bound.
    for (size_t i = 0; i < 300; ++i) present += AudioInfoCache::get(pathOf("threads" + std::to_string(t), i), 44100) ? 1 : 0;
  }
  EXPECT_EQ(present, AudioInfoCache::maxEntries);
}
