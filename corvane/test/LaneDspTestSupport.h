#pragma once
// Blocks and signals for the lane DSP tests: stereo 2048-sample buffers,
// deterministic noise, sines and ramps, and a parameter layout with one
// value changed.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ParameterLayout.h"

namespace lanetest {

constexpr int blockSize = 2048;

juce::AudioBuffer<float> makeBlock(int channels = 2, int samples = blockSize, float value = 0.0f);

// Sample i (counted from `start`) of channel c = f(c, start + i).
void fill(juce::AudioBuffer<float>& block, std::int64_t start, const std::function<float(int, std::int64_t)>& f);

// Uniform noise in -amplitude .. amplitude, the same for every seed.
std::function<float(int, std::int64_t)> noise(float amplitude, std::uint32_t seed = 1);
std::function<float(int, std::int64_t)> sine(float amplitude, double hertz);

// Sets the value of `id`, which must exist.
void set(ParameterLayout& layout, const juce::String& id, float value);

// The largest absolute sample of the block.
float peakOf(const juce::AudioBuffer<float>& block);

// Copies of the channels, for comparisons after processing in place.
std::vector<std::vector<float>> channelsOf(const juce::AudioBuffer<float>& block);

}  // namespace lanetest
