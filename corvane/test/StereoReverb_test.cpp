#include "StereoReverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = StereoReverb::Kernel;
using Parameters = juce::Reverb::Parameters;
using Signal = std::function<float(int channel, std::int64_t n)>;

constexpr std::int64_t seconds = 44100;
constexpr std::int64_t runLength = 30 * seconds;

// Uniform in -1 .. 1, random access by channel and sample (a counter hash,
// much cheaper than seeding a generator per sample).
float hashNoise(int channel, std::int64_t n) {
  std::uint64_t z = static_cast<std::uint64_t>(n) * 2 + static_cast<std::uint64_t>(channel) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1ull << 23) - 1.0);
}

const Signal noise = [](int c, std::int64_t n) { return 0.9f * hashNoise(c, n); };
const Signal sine = [](int c, std::int64_t n) {
  return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * (c == 0 ? 440.0 : 660.0) * static_cast<double>(n) / 44100.0));
};
// Clicks half a second apart, the right channel's a little later.
const Signal impulses = [](int c, std::int64_t n) { return (n - 300 * c) % (seconds / 2) == 0 ? 1.0f : 0.0f; };
const Signal silenceThenSound = [](int c, std::int64_t n) { return n < 10 * seconds ? 0.0f : noise(c, n); };
// About +30 dBFS.
const Signal loud = [](int c, std::int64_t n) { return 30.0f * hashNoise(c, n); };
// So quiet that the combs' input is subnormal.
const Signal subnormal = [](int c, std::int64_t n) { return 1.0e-36f * hashNoise(c, n); };

// How the settings move.
enum class Settings {
  untouched,   // the framework's defaults, never set
  effectBlock,  // the effect block's settings at a quarter wet, set once
  everyBlock,   // new random settings before every block, now and then frozen
  onAndOff,     // the effect block switched between on and off every 20 blocks
};

// The effect block's settings for a wet amount, on or off.
Parameters effectBlockSettings(float amount, float size, bool active) {
  Parameters p;
  p.roomSize = 0.5f + 0.5f * size;
  p.damping = 0.5f;
  p.wetLevel = active ? std::pow(10.0f, -0.3f) * std::min(amount, 0.5f) : 0.0f;
  p.dryLevel = active ? std::min(1.0f - amount, 0.5f) : 0.5f;
  p.width = 0.7f;
  return p;
}

Parameters randomSettings(std::mt19937& generator) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Parameters p;
  p.roomSize = unit(generator);
  p.damping = unit(generator);
  p.wetLevel = unit(generator);
  p.dryLevel = unit(generator);
  p.width = unit(generator);
  p.freezeMode = unit(generator) < 0.1f ? 1.0f : 0.0f;
  return p;
}

// What happens between two blocks at a given time.
enum class Event { none, reset, sampleRates, resetAndSnap };

struct Case {
  std::string name;
  Signal signal;
  Settings settings;
  int blockSize;  // 0: random sizes from 1 to maxRandomBlock
  int maxRandomBlock = 2048;
  Event event = Event::none;
};

// Runs `c` through the framework's reverb and ours side by side, comparing
// every block's output bits; returns the first difference found or "".
std::string firstDifference(const Case& c, Kernel kernel) {
  juce::Reverb framework;
  StereoReverb ours(kernel);
  const auto both = [&](auto&& operation) {
    operation(framework);
    operation(ours);
  };
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> size(1, c.maxRandomBlock);
  if (c.settings == Settings::effectBlock || c.settings == Settings::onAndOff)
    both([](auto& r) { r.setParameters(effectBlockSettings(0.25f, 0.6f, true)); });
  std::vector<float> theirs[2], mine[2];
  std::int64_t block = 0;
  for (std::int64_t start = 0; start < runLength; ++block) {
    const int n = c.blockSize > 0 ? c.blockSize : size(generator);
    if (c.settings == Settings::everyBlock) {
      const Parameters p = randomSettings(generator);
      both([&](auto& r) { r.setParameters(p); });
    } else if (c.settings == Settings::onAndOff && block % 20 == 0) {
      const Parameters p = effectBlockSettings(0.25f, 0.6f, block % 40 == 0);
      both([&](auto& r) { r.setParameters(p); });
    }
    const std::int64_t end = start + n;
    const auto crosses = [&](std::int64_t at) { return start <= at && at < end; };
    switch (c.event) {
      case Event::none: break;
      case Event::reset:
        if (crosses(10 * seconds) || crosses(20 * seconds)) both([](auto& r) { r.reset(); });
        break;
      case Event::sampleRates:
        for (const auto& [at, rate] : {std::pair{8 * seconds, 48000.0}, std::pair{14 * seconds, 22050.0},
                                       std::pair{20 * seconds, 96000.0}, std::pair{26 * seconds, 44100.0}})
          if (crosses(at)) both([rate = rate](auto& r) { r.setSampleRate(rate); });
        break;
      case Event::resetAndSnap:
        // As the effect block does when its reverb comes back from idle.
        if (crosses(15 * seconds))
          both([](auto& r) {
            r.setSampleRate(44100.0);
            r.reset();
          });
        break;
    }
    for (int ch = 0; ch < 2; ++ch) {
      theirs[ch].resize(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) theirs[ch][static_cast<size_t>(i)] = c.signal(ch, start + i);
      mine[ch] = theirs[ch];
    }
    framework.processStereo(theirs[0].data(), theirs[1].data(), n);
    ours.processStereo(mine[0].data(), mine[1].data(), n);
    for (int ch = 0; ch < 2; ++ch) {
      if (std::memcmp(theirs[ch].data(), mine[ch].data(), sizeof(float) * static_cast<size_t>(n)) == 0) continue;
      int i = 0;
      while (std::memcmp(&theirs[ch][static_cast<size_t>(i)], &mine[ch][static_cast<size_t>(i)], sizeof(float)) == 0) ++i;
      return "channel " + std::to_string(ch) + ", sample " + std::to_string(start + i) + " (block " +
             std::to_string(block) + " of " + std::to_string(n) + "): framework " +
             juce::String(theirs[ch][static_cast<size_t>(i)], 12).toStdString() + ", ours " +
             juce::String(mine[ch][static_cast<size_t>(i)], 12).toStdString();
    }
    start = end;
  }
  return "";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"noise, effect block, 2048", noise, Settings::effectBlock, 2048},
      {"noise, every block, random sizes", noise, Settings::everyBlock, 0},
      {"sine, every block, 7 (always mid-ramp)", sine, Settings::everyBlock, 7},
      {"impulses, defaults, 1", impulses, Settings::untouched, 1},
      {"silence then sound, on and off, 512", silenceThenSound, Settings::onAndOff, 512},
      {"loud, every block, 128", loud, Settings::everyBlock, 128},
      {"subnormal, effect block, random sizes", subnormal, Settings::effectBlock, 0},
      {"noise, every block, random sizes past the lane's, reset", noise, Settings::everyBlock, 0, 6000, Event::reset},
      {"sine, effect block, 2048, sample rates", sine, Settings::effectBlock, 2048, 2048, Event::sampleRates},
      {"noise, every block, 512, sample rates", noise, Settings::everyBlock, 512, 2048, Event::sampleRates},
      {"impulses, on and off, 2048, back from idle", impulses, Settings::onAndOff, 2048, 2048, Event::resetAndSnap},
  };
  return all;
}

TEST(StereoReverb, GivesTheFrameworksReverbBitForBitOnBothKernels) {
  for (const Kernel kernel : {Kernel::plain, Kernel::avx2}) {
    if (kernel == Kernel::avx2 && StereoReverb::fastestKernel() != Kernel::avx2) continue;
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name + (kernel == Kernel::avx2 ? " (AVX2)" : " (plain)"));
      EXPECT_EQ(firstDifference(c, kernel), "");
    }
  }
}

// A rate outside 8 kHz .. 768 kHz (where the framework's smallest filter
// would have no sample, or its sizes overflow) sizes the filters at the
// nearer bound.
TEST(StereoReverb, TakesARateOutOfRangeAsTheNearerBound) {
  for (const auto& [given, bound] : {std::pair{std::nan(""), 8000.0}, std::pair{0.0, 8000.0}, std::pair{-44100.0, 8000.0},
                                     std::pair{100.0, 8000.0}, std::pair{1.0e9, 768000.0}}) {
    juce::Reverb framework;
    StereoReverb ours;
    framework.setSampleRate(bound);
    ours.setSampleRate(given);
    std::vector<float> theirs[2], mine[2];
    for (int ch = 0; ch < 2; ++ch) {
      for (std::int64_t n = 0; n < 5 * seconds; ++n) theirs[ch].push_back(noise(ch, n));
      mine[ch] = theirs[ch];
    }
    framework.processStereo(theirs[0].data(), theirs[1].data(), static_cast<int>(theirs[0].size()));
    ours.processStereo(mine[0].data(), mine[1].data(), static_cast<int>(mine[0].size()));
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(std::memcmp(theirs[ch].data(), mine[ch].data(), sizeof(float) * theirs[ch].size()), 0) << given;
  }
}

TEST(StereoReverb, RunsTheAvx2KernelWhereTheProcessorHasIt) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  EXPECT_EQ(StereoReverb().getKernel(), avx2 ? Kernel::avx2 : Kernel::plain);
  EXPECT_EQ(StereoReverb(Kernel::avx2).getKernel(), avx2 ? Kernel::avx2 : Kernel::plain);
  EXPECT_EQ(StereoReverb(Kernel::plain).getKernel(), Kernel::plain);
}

}  // namespace
