#pragma once
// Shared by the playback tests: Virtual devices only (the machine's sound
// devices are never touched), a manual device clock, the log lines written
// meanwhile, a settable wall clock and test signals.
#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "PluginTestSupport.h"
#include "VirtualAudioDevices.h"

namespace playbacktest {

// "Speakers A" and "Speakers B" (outputs, B the default, both 44100 Hz with
// 512-frame blocks) and "Microphone" (input, the default).
std::vector<virtualaudio::DeviceSpec> standardDevices();

class PlaybackTest : public mixloom::testing::LoggerFileTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The texts of the lines logged since SetUp.
  std::vector<std::string> loggedTexts();
  bool logged(const std::string& text);
  // The wall clock stands at `ms` until set again (it starts at 1000000).
  static void setWallClock(std::int64_t ms);
};

// A block of `frames` stereo frames whose samples are deterministic noise in
// -0.9 .. 0.9, different per channel, starting at frame `start`.
juce::AudioBuffer<float> noiseBlock(int frames, std::int64_t start = 0);

}  // namespace playbacktest
