/*
 * Puts each playback test into the same known state and supplies its input signal. SetUp opens the
 * log first, then installs the standard Virtual devices with a manual clock, then points the wall
 * clock at a variable that starts at 1000000 ms. TearDown runs pending messages while all of that
 * is still in place, then undoes it in reverse order.
 */
#include "PlaybackTestSupport.h"

#include <cstdlib>

#include <algorithm>
#include <atomic>

#include "WallClock.h"

namespace playbacktest {

namespace {

std::atomic<std::int64_t> wallClockMs{0};
std::int64_t testWallClock() { return wallClockMs.load(); }

// Before any device manager creates its types.
const bool virtualOnly = [] { return setenv("CORVANE_VIRTUAL_AUDIO_ONLY", "1", 1) == 0; }();

}  // namespace

std::vector<virtualaudio::DeviceSpec> standardDevices() {
  virtualaudio::DeviceSpec a;
  a.name = "Speakers A";
  virtualaudio::DeviceSpec b;
  b.name = "Speakers B";
  virtualaudio::DeviceSpec microphone;
  microphone.name = "Microphone";
  microphone.inputChannels = 2;
  microphone.outputChannels = 0;
  return {a, b, microphone};
}

void PlaybackTest::SetUp() {
  ASSERT_TRUE(virtualOnly);
  LoggerFileTest::SetUp();
  initialize("playback.log", mixloom::LogLevel::DEBUG, 1000000);
  virtualaudio::clear();
  virtualaudio::setDevices(standardDevices(), "Microphone", "Speakers B");
  virtualaudio::setClock(virtualaudio::Clock::Manual);
  // Set before the source is switched, so no reader sees the time left by an earlier test.
  wallClockMs = 1'000'000;
  wallclock::setSourceForTesting(testWallClock);
}

void PlaybackTest::TearDown() {
  // Whatever the test left posted runs now, while its objects are gone.
  mixloom::testing::pumpFor(20);
  wallclock::setSourceForTesting(nullptr);
  virtualaudio::clear();
  LoggerFileTest::TearDown();
}

std::vector<std::string> PlaybackTest::loggedTexts() {
  std::vector<std::string> texts;
  for (const auto& line : linesLogged()) texts.push_back(line.text);
  return texts;
}

bool PlaybackTest::logged(const std::string& text) {
  const auto texts = loggedTexts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void PlaybackTest::setWallClock(std::int64_t ms) { wallClockMs = ms; }

juce::AudioBuffer<float> noiseBlock(int frames, std::int64_t start) {
  juce::AudioBuffer<float> block(2, frames);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < frames; ++i) {
      // The hash takes the absolute frame number, so noiseBlock(n, 2048) continues
      // noiseBlock(2048) without a seam. x % 20001 spans 0 to 20000, which maps 0 to -0.9, 10000
      // to 0 and 20000 to 0.9, inside the range that needs no clamping.
      std::uint32_t x = static_cast<std::uint32_t>((start + i) * 2654435761u + static_cast<std::uint32_t>(c) * 40503u);
      x ^= x >> 13;
      x *= 0x5bd1e995u;
      x ^= x >> 15;
      block.setSample(c, i, (static_cast<float>(x % 20001u) / 10000.0f - 1.0f) * 0.9f);
    }
  }
  return block;
}

}  // namespace playbacktest
