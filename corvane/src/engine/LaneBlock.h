#pragma once
// The one block shape the lane's units are prepared for: stereo, at most 2048
// samples, at 44100 Hz.
#include <juce_audio_basics/juce_audio_basics.h>

namespace LaneBlock {

constexpr int numChannels = 2;
constexpr int maxSamples = 2048;
constexpr double sampleRate = 44100.0;

// Two channels and no more than maxSamples samples.
inline bool fits(const juce::AudioBuffer<float>& block) noexcept {
  return block.getNumChannels() == numChannels && block.getNumSamples() <= maxSamples;
}

// 10^(dB / 20), and 0 at or below -100 dB: the gain rule of every unit.
inline float decibelsToGain(float decibels) noexcept {
  return decibels > -100.0f ? std::pow(10.0f, decibels * 0.05f) : 0.0f;
}

}  // namespace LaneBlock
