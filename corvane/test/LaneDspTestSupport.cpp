/*
 * Makes, fills and measures the audio blocks used by the lane tests. Signals are functions of
 * channel and absolute sample index with no running state, so consecutive blocks join without a
 * break when each is filled from its own start index, and two buffers filled alike are identical.
 */
#include "LaneDspTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace lanetest {

juce::AudioBuffer<float> makeBlock(int channels, int samples, float value) {
  juce::AudioBuffer<float> block(channels, samples);
  // The framework's buffer does not clear its memory on construction, so the value is written even
  // when it is 0.
  for (int c = 0; c < channels; ++c) juce::FloatVectorOperations::fill(block.getWritePointer(c), value, samples);
  return block;
}

void fill(juce::AudioBuffer<float>& block, std::int64_t start, const std::function<float(int, std::int64_t)>& f) {
  for (int c = 0; c < block.getNumChannels(); ++c)
    for (int i = 0; i < block.getNumSamples(); ++i) block.setSample(c, i, f(c, start + i));
}

std::function<float(int, std::int64_t)> noise(float amplitude, std::uint32_t seed) {
  return [amplitude, seed](int c, std::int64_t n) {
    // A new generator per sample makes the value depend only on seed, channel and index. Seed 9,
    // channel 1, sample 10 seeds it with 71271 + 104729 + 10 = 176010.
    std::mt19937 generator(seed * 7919u + static_cast<std::uint32_t>(c) * 104729u + static_cast<std::uint32_t>(n));
    return amplitude * std::uniform_real_distribution<float>(-1.0f, 1.0f)(generator);
  };
}

std::function<float(int, std::int64_t)> sine(float amplitude, double hertz) {
  return [amplitude, hertz](int, std::int64_t n) {
    return amplitude * static_cast<float>(std::sin(2.0 * M_PI * hertz * static_cast<double>(n) / 44100.0));
  };
}

void set(ParameterLayout& layout, const juce::String& id, float value) {
  Parameter* parameter = layout.getParameterById(id);
  // Ends this function before the null pointer is used; the calling test is marked failed but runs
  // on.
  ASSERT_NE(parameter, nullptr) << id;
  parameter->value = value;
}

float peakOf(const juce::AudioBuffer<float>& block) {
  float peak = 0.0f;
  for (int c = 0; c < block.getNumChannels(); ++c)
    for (int i = 0; i < block.getNumSamples(); ++i) peak = std::max(peak, std::abs(block.getSample(c, i)));
  return peak;
}

std::vector<std::vector<float>> channelsOf(const juce::AudioBuffer<float>& block) {
  std::vector<std::vector<float>> copy;
  for (int c = 0; c < block.getNumChannels(); ++c)
    copy.emplace_back(block.getReadPointer(c), block.getReadPointer(c) + block.getNumSamples());
  return copy;
}

}  // namespace lanetest
