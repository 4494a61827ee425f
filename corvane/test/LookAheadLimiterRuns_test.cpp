// The limiter's whole-look-ahead runs against the fades one after another:
// bit for bit where the run is faded whole, and a run refused only where a
// fade one after another really stops early.
#include "LookAheadLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

class LookAheadLimiterTesting {
 public:
  using Channel = LookAheadLimiter::Channel;
  static Channel& channel(LookAheadLimiter& limiter) { return limiter.channels[0]; }
  // The length of the run from the first reduction and how many of it fade.
  static std::pair<int, int> run(const LookAheadLimiter& limiter, const std::vector<float>& reductions) {
    const int n = static_cast<int>(reductions.size());
    const auto run = limiter.wholeFadeRun(limiter.channels[0], reductions.data(), 0, n);
    return {run.length, run.fades};
  }
  static bool fadeRunWhole(LookAheadLimiter& limiter, const float* reductions, int n) {
    return limiter.fadeRunWhole(limiter.channels[0], reductions, n);
  }
  static void storeAndFadeOne(LookAheadLimiter& limiter, float reduction) {
    limiter.storeAndFadeOne(limiter.channels[0], reduction);
  }
  static float weight(const LookAheadLimiter& limiter, int m) {
    return limiter.fadeWeights[static_cast<size_t>(LookAheadLimiter::maxLookAheadSamples - 1 - m)];
  }
};

namespace {

using Testing = LookAheadLimiterTesting;

// Each fade reaching its whole look-ahead without a test: what the one after
// another would give if no fade stopped early.
void fadeWithoutStopping(LookAheadLimiter& limiter, const float* reductions, int n) {
  auto& channel = Testing::channel(limiter);
  const int total = limiter.getLookAheadSamples();
  for (int k = 0; k < n; ++k) {
    channel.writeIndex = (channel.writeIndex + 1) & (LookAheadLimiter::ringSize - 1);
    const float r = reductions[k];
    channel.reductionDb[static_cast<size_t>(channel.writeIndex)] = r;
    if (r >= 0.0f) continue;
    for (int m = 0; m < total; ++m) {
      const auto at = static_cast<size_t>((channel.writeIndex - 1 - m) & (LookAheadLimiter::ringSize - 1));
      float& e = channel.reductionDb[at];
      e = e + (r - e) * Testing::weight(limiter, m);
    }
  }
}

bool sameRing(LookAheadLimiter& a, LookAheadLimiter& b) {
  const auto& x = Testing::channel(a);
  const auto& y = Testing::channel(b);
  return x.writeIndex == y.writeIndex &&
         std::memcmp(x.reductionDb.data(), y.reductionDb.data(), sizeof(float) * LookAheadLimiter::ringSize) == 0;
}

TEST(LookAheadLimiterRuns, RunsFadedWholeGiveTheFadesOneAfterAnotherBitForBit) {
  std::mt19937 generator(53);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const float lookAheadMs : {1.0f, 13.0f, 16.0f, 20.0f}) {
    SCOPED_TRACE(lookAheadMs);
    int whole = 0, refused = 0;
    for (int trial = 0; trial < 400; ++trial) {
      auto limiter = std::make_unique<LookAheadLimiter>();
      limiter->setParameters(0.0f, 0.0f, 275.0f, lookAheadMs, 0.0f, 0.6f, false);
      auto& channel = Testing::channel(*limiter);
      channel.writeIndex = static_cast<std::int64_t>(generator() % LookAheadLimiter::ringSize);
      float floor = 0.0f;
      for (float& e : channel.reductionDb) {
        e = -3.0f * unit(generator);
        floor = std::min(floor, e);
      }
      // A rising level's reductions: fades each at or below the one before
      // (a third of them equal to it), with shallower reductions between
      // them that fade nothing, each above the one before it, as a ripple
      // makes them.
      std::vector<float> reductions;
      float lastFade = floor - 0.01f * unit(generator);
      reductions.push_back(lastFade);
      // At most what one chunk of the limiter holds: its fades never reach
      // the entries its outputs read.
      const int longest = std::min(256, LookAheadLimiter::latencySamples - limiter->getLookAheadSamples());
      const int n = 4 + static_cast<int>(generator() % static_cast<unsigned>(longest - 3));
      while (static_cast<int>(reductions.size()) < n) {
        if (unit(generator) < 0.3f) {
          const float before = reductions.back();
          reductions.push_back(before + (0.0f - before) * (0.5f + 0.5f * unit(generator)));
        } else {
          if (unit(generator) > 0.3f) lastFade -= 0.002f * unit(generator);
          reductions.push_back(lastFade);
        }
      }
      const auto [length, fades] = Testing::run(*limiter, reductions);
      ASSERT_EQ(length, n);  // every reduction belongs to the run by construction
      ASSERT_GT(fades, 0);

      auto grouped = std::make_unique<LookAheadLimiter>(*limiter);
      auto oneByOne = std::make_unique<LookAheadLimiter>(*limiter);
      for (int k = 0; k < length; ++k) Testing::storeAndFadeOne(*oneByOne, reductions[static_cast<size_t>(k)]);
      if (Testing::fadeRunWhole(*grouped, reductions.data(), length)) {
        ++whole;
        ASSERT_TRUE(sameRing(*grouped, *oneByOne)) << "trial " << trial;
      } else {
        ++refused;
        // Refused runs are left as they were, and one after another a fade
        // of them does stop early.
        ASSERT_TRUE(sameRing(*grouped, *limiter)) << "trial " << trial;
        auto unstopped = std::make_unique<LookAheadLimiter>(*limiter);
        fadeWithoutStopping(*unstopped, reductions.data(), length);
        ASSERT_FALSE(sameRing(*unstopped, *oneByOne)) << "trial " << trial;
      }
    }
    // Both outcomes are met, so both are checked.
    EXPECT_GT(whole, 50);
    EXPECT_GT(refused, 20);
  }
}

}  // namespace
