#include "StereoDecoding.h"

#include <algorithm>
#include <cmath>

#include "AudioFileReaders.h"

namespace corvane {

namespace {
constexpr double outputRate = 44100.0;
}

DecodePlan planDecode(double sourceRate, juce::int64 lengthInFrames, juce::int64 startSample,
                      std::optional<juce::int64> lengthInSamples) {
  DecodePlan plan;
  if (juce::roundToInt(sourceRate) == 44100) {
    // A start past the end gives an empty result rather than a negative size.
    juce::int64 count = lengthInFrames - startSample;
    if (lengthInSamples && *lengthInSamples < count) count = *lengthInSamples;
    plan.sourceStart = startSample;
    plan.numOutputSamples = std::max<juce::int64>(count, 0);
    plan.sourceCount = plan.numOutputSamples;
    return plan;
  }
  plan.resample = true;
  plan.ratio = sourceRate / outputRate;
  const double sourceStart = std::ceil(static_cast<double>(startSample) * plan.ratio);
  double count = static_cast<double>(lengthInFrames) - sourceStart;
  if (lengthInSamples) count = std::min(count, std::ceil(static_cast<double>(*lengthInSamples) * plan.ratio));
  // A start past the end would give a negative count: nothing is read.
  if (!(count > 0)) return plan;
  plan.sourceStart = static_cast<juce::int64>(sourceStart);
  plan.sourceCount = static_cast<juce::int64>(count);
  plan.numOutputSamples = static_cast<juce::int64>(std::floor(count / plan.ratio));
  return plan;
}

std::array<double, 6> designLowPass(double ratio) {
  double w = ratio > 1 ? 0.5 / ratio : 0.5 * ratio;
  w = std::max(w, 0.001);
  const double n = 1.0 / std::tan(juce::MathConstants<double>::pi * w);
  const double root2 = std::sqrt(2.0);
  const double c = 1.0 / (1.0 + root2 * n + n * n);
  return {c, 2 * c, c, 1.0, 2 * c * (1 - n * n), c * (1 - root2 * n + n * n)};
}

void lowPassInPlace(const std::array<double, 6>& k, float* samples, juce::int64 numSamples) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (juce::int64 i = 0; i < numSamples; ++i) {
    const double x = samples[i];
    double y = k[0] * x + k[1] * x1 + k[2] * x2 - k[4] * y1 - k[5] * y2;
    // Denormals would slow the tail of a quiet file to a crawl.
    if (!(y < -1e-8 || y > 1e-8)) y = 0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    samples[i] = static_cast<float>(y);
  }
}

namespace {

// `count` frames from `start` into the first `channels` of `destination`.
void readStretches(juce::AudioFormatReader& reader, float* const* destination, int channels, juce::int64 start,
                   juce::int64 count, int stretchFrames) {
  for (juce::int64 done = 0; done < count;) {
    const int frames = static_cast<int>(std::min<juce::int64>(count - done, stretchFrames));
    float* at[2] = {nullptr, nullptr};
    for (int channel = 0; channel < channels; ++channel) at[channel] = destination[channel] + done;
    reader.read(at, channels, start + done, frames);
    done += frames;
  }
}

}  // namespace

std::array<std::vector<float>, 2> decodeStereo(juce::AudioFormatReader& reader, juce::int64 startSample,
                                               std::optional<juce::int64> lengthInSamples, int stretchFrames) {
  stretchFrames = std::max(stretchFrames, 1);
  const int channels = static_cast<int>(std::min<unsigned int>(reader.numChannels, 2));
  const DecodePlan plan = planDecode(reader.sampleRate, framesThere(reader), startSample, lengthInSamples);
  std::array<std::vector<float>, 2> output;
  for (auto& channel : output) channel.assign(static_cast<size_t>(plan.numOutputSamples), 0.0f);
  float* const outputs[2] = {output[0].data(), output[1].data()};
  if (!plan.resample) {
    readStretches(reader, outputs, channels, plan.sourceStart, plan.numOutputSamples, stretchFrames);
  } else if (plan.sourceCount > 0) {
    // A few zeroed frames past the count: the interpolator's position is a
    // running sum and may step one frame further than the count promises.
    constexpr size_t guardFrames = 8;
    std::array<std::vector<float>, 2> source;
    for (int channel = 0; channel < channels; ++channel)
      source[channel].assign(static_cast<size_t>(plan.sourceCount) + guardFrames, 0.0f);
    float* const sources[2] = {source[0].data(), source[1].data()};
    readStretches(reader, sources, channels, plan.sourceStart, plan.sourceCount, stretchFrames);
    const std::array<double, 6> filter = designLowPass(plan.ratio);
    for (int channel = 0; channel < channels; ++channel) {
      if (plan.ratio > 1.0001) lowPassInPlace(filter, sources[channel], plan.sourceCount);
      // The interpolator keeps its position and history between calls, so
      // stretch after stretch gives what one call would.
      juce::Interpolators::Lagrange interpolator;
      const float* input = sources[channel];
      for (juce::int64 done = 0; done < plan.numOutputSamples;) {
        const int frames = static_cast<int>(std::min<juce::int64>(plan.numOutputSamples - done, stretchFrames));
        input += interpolator.process(plan.ratio, input, outputs[channel] + done, frames);
        done += frames;
      }
      if (plan.ratio < 0.9999) lowPassInPlace(filter, outputs[channel], plan.numOutputSamples);
    }
  }
  if (channels < 2) output[1] = output[0];
  return output;
}

}  // namespace corvane
