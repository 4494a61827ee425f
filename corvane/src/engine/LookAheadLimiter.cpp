#include "LookAheadLimiter.h"

#include <algorithm>
#include <cmath>

#include "FastDecibels.h"
#include "LaneBlock.h"

namespace {

constexpr std::int64_t ringMask = LookAheadLimiter::ringSize - 1;

// 20 log10 of a magnitude, floored at -100 dB (and -100 for 0 or less, and
// for NaN).
[[gnu::always_inline]] inline float magnitudeToDecibels(float magnitude) noexcept {
  const float decibels = std::max(FastDecibels::magnitudeToDecibels(std::max(magnitude, 1.0e-5f)), -100.0f);
  return magnitude > 0.0f ? decibels : -100.0f;
}

// 10^(dB / 20) of a reduction (0 or less): exactly 1 at 0, and 0 at or below
// -100 dB.
[[gnu::always_inline]] inline float reductionToGain(float decibels) noexcept {
  const float gain = FastDecibels::decibelsToGain(decibels);
  return decibels == 0.0f ? 1.0f : (decibels > -100.0f ? gain : 0.0f);
}

// A level that is plainly below `floorGain` (the linear level of ceiling -
// knee) lies under the knee, where the curve is exactly 0, so its logarithm
// is not needed. The margin keeps the shortcut clear of rounding at the edge.
constexpr float underKneeMargin = 0.999f;

}  // namespace

LookAheadLimiter::LookAheadLimiter() {
  const juce::dsp::ProcessSpec spec{LaneBlock::sampleRate, static_cast<juce::uint32>(LaneBlock::maxSamples),
                                    static_cast<juce::uint32>(LaneBlock::numChannels)};
  linkFilter.prepare(spec.sampleRate);
  for (Channel& channel : channels) channel.envelopeFilter.prepare(spec.sampleRate);
  setParameters(0.0f, 0.0f, 250.0f, 6.0f, 0.1f, 1.0f, false);
  reset();
}

void LookAheadLimiter::setParameters(float newKnee, float attack, float release, float lookAhead, float newSoftClip,
                                     float newStereoLink, bool newDecibelEnvelope) noexcept {
  for (Channel& channel : channels) {
    channel.envelopeFilter.setAttackTime(attack);
    channel.envelopeFilter.setReleaseTime(release);
  }
  linkFilter.setAttackTime(3.0f * attack);
  linkFilter.setReleaseTime(0.5f * release);
  knee = newKnee > 0.00001f ? newKnee : 0.00001f;
  const auto samples = static_cast<std::uint16_t>(static_cast<int>(lookAhead * 44100.0f / 1000.0f));
  const std::uint16_t newLookAhead = std::min<std::uint16_t>(samples, maxLookAheadSamples);
  if (newLookAhead != lookAheadSamples || fadeWeightsFor != newLookAhead) {
    lookAheadSamples = newLookAhead;
    const float length = static_cast<float>(lookAheadSamples);
    for (int m = 0; m < lookAheadSamples; ++m) {
      const float w = 1.0f - static_cast<float>(m) / length;
      const float w2 = w * w;
      fadeWeights[static_cast<size_t>(maxLookAheadSamples - 1 - m)] = w2 * w2;
    }
    fadeWeightsFor = lookAheadSamples;
  }
  softClip = newSoftClip;
  stereoLink = juce::jlimit(0.0f, 1.0f, newStereoLink);
  if (newDecibelEnvelope != decibelEnvelope) reset();
  decibelEnvelope = newDecibelEnvelope;
}

void LookAheadLimiter::reset() noexcept {
  for (Channel& channel : channels) {
    channel.writeIndex = 0;
    channel.samples.fill(0.0f);
    channel.reductionDb.fill(0.0f);
    channel.envelopeFilter.reset();
    channel.envelope = 0.0f;
  }
  linkFilter.reset();
}

[[gnu::always_inline]] inline float LookAheadLimiter::kneeOver(float level, float ceiling) const noexcept {
  const float a = std::max(0.0f, level - ceiling);
  const float b = std::max(0.0f, level + knee - ceiling);
  const float t = juce::jlimit(0.0f, 1.0f, (level - ceiling + knee) / (2.0f * knee));
  return b + (a - b) * t;
}

void LookAheadLimiter::fadeIn(Channel& channel, float reduction) noexcept {
  // Entry m lies m + 1 places before the newest, so the entries run downwards
  // through memory until the ring wraps; the weights are stored the other
  // way round (entry m's at maxLookAheadSamples - 1 - m), so that entries
  // and weights of a stretch both run upwards. Each run is taken eight
  // entries at a time: a chunk with no entry already deeper than `reduction`
  // is faded whole, without a test per entry; the chunk holding the first
  // deeper entry is finished one entry at a time, in order, stopping there.
  constexpr int chunk = 8;
  float* ring = channel.reductionDb.data();
  const float* weights = fadeWeights.data();
  const int total = lookAheadSamples;
  const auto weightOf = [&](int m) { return weights[maxLookAheadSamples - 1 - m]; };
  for (int m = 0; m < total;) {
    const int newest = static_cast<int>((channel.writeIndex - 1 - m) & ringMask);
    const int run = std::min(total - m, newest + 1);
    int j = 0;
    for (; j + chunk <= run; j += chunk) {
      // Entries m + j .. m + j + 7, upwards in memory from the last of them.
      float* entries = ring + (newest - j - (chunk - 1));
      const float* entryWeights = weights + (maxLookAheadSamples - 1 - (m + j + chunk - 1));
      int deeper = 0;
      for (int k = 0; k < chunk; ++k) deeper += reduction > entries[k] ? 1 : 0;
      if (deeper != 0) break;
      for (int k = 0; k < chunk; ++k) entries[k] = entries[k] + (reduction - entries[k]) * entryWeights[k];
    }
    for (; j < run; ++j) {
      float& entry = ring[newest - j];
      if (reduction > entry) return;
      entry = entry + (reduction - entry) * weightOf(m + j);
    }
    m += run;
  }
}

void LookAheadLimiter::process(float* left, float* right, int n, Smoothed& gainDb, Smoothed& ceilingDb) noexcept {
  float* io[2] = {left, right};
  // A fade of the chunk's step j reaches lookAheadSamples entries back, the
  // output of its step i reads the entry latencySamples back; they never meet
  // while i - j < latencySamples - lookAheadSamples. (At the longest
  // look-ahead, 1023, the last faded entry is the one due out, weighted by
  // 1e-12: read before the fade.)
  const int chunkLength = std::clamp(latencySamples - static_cast<int>(lookAheadSamples), 1, chunkCapacity);
  lastGainDb = std::numeric_limits<float>::quiet_NaN();
  lastCeilingDb = std::numeric_limits<float>::quiet_NaN();
  for (int start = 0; start < n; start += chunkLength) {
    const int count = std::min(chunkLength, n - start);
    takeOutputs(count);
    followLevels(io, start, count, gainDb, ceilingDb);
    computeReductions(count);
    storeAndFade(count);
    writeOutputs(io, start, count);
  }
}

void LookAheadLimiter::takeOutputs(int count) noexcept {
  for (int c = 0; c < 2; ++c) {
    const Channel& channel = channels[static_cast<size_t>(c)];
    ChunkChannel& out = chunk[static_cast<size_t>(c)];
    for (int k = 0; k < count; ++k) {
      // Step k writes at writeIndex + 1 + k and sends out the entry after it.
      const auto oldest = static_cast<size_t>((channel.writeIndex + 2 + k) & ringMask);
      out.outSample[static_cast<size_t>(k)] = channel.samples[oldest];
      out.outReduction[static_cast<size_t>(k)] = channel.reductionDb[oldest];
    }
  }
}

void LookAheadLimiter::followLevels(float* const* io, int start, int count, Smoothed& gainDb,
                                    Smoothed& ceilingDb) noexcept {
  for (int k = 0; k < count; ++k) {
    const auto at = static_cast<size_t>(k);
    const float gDb = gainDb.getNextValue();
    if (gDb != lastGainDb) {
      lastGainDb = gDb;
      inputGain = LaneBlock::decibelsToGain(gDb);
    }
    float envelopes[2];
    for (int c = 0; c < 2; ++c) {
      Channel& channel = channels[static_cast<size_t>(c)];
      const float x = io[c][start + k] * inputGain;
      const auto position = static_cast<size_t>((channel.writeIndex + 1 + k) & ringMask);
      const float y = softClip != 0.0f ? x + (4.0f * std::tanh(x / 4.0f) - x) * softClip : x;
      channel.samples[position] = y;
      const float magnitude = std::abs(y);
      chunk[static_cast<size_t>(c)].magnitude[at] = magnitude;
      const float level = decibelEnvelope ? magnitudeToDecibels(magnitude) + 100.0f : magnitude;
      envelopes[c] = channel.envelopeFilter.processSample(c, level);
      chunk[static_cast<size_t>(c)].envelope[at] = envelopes[c];
    }
    const float ceiling = ceilingDb.getNextValue();
    if (ceiling != lastCeilingDb) {
      lastCeilingDb = ceiling;
      ceilingGain = LaneBlock::decibelsToGain(ceiling);
      if (ceiling - knee != underKneeFor) {
        underKneeFor = ceiling - knee;
        underKnee = std::pow(10.0f, underKneeFor / 20.0f) * underKneeMargin;
      }
    }
    ceilingDbs[at] = ceiling;
    ceilingGains[at] = ceilingGain;
    underKnees[at] = underKnee;
    linkedEnvelope[at] = linkFilter.processSample(0, std::max(envelopes[0], envelopes[1]));
  }
}

void LookAheadLimiter::computeReductions(int count) noexcept {
  const float link = stereoLink;
  const float* magnitude0 = chunk[0].magnitude.data();
  const float* magnitude1 = chunk[1].magnitude.data();
  const float* ceilings = ceilingDbs.data();
  const float* below = underKnees.data();
  const float* linked = linkedEnvelope.data();
  // Under the knee the curve is 0: computed anyway and then dropped, so that
  // the loops have no branch. The mode and the look-ahead hold for the block.
  for (int c = 0; c < 2; ++c) {
    ChunkChannel& ch = chunk[static_cast<size_t>(c)];
    const float* own = ch.envelope.data();
    const float* magnitude = ch.magnitude.data();
    float* reduction = ch.reduction.data();
    if (decibelEnvelope) {
      for (int k = 0; k < count; ++k) {
        const float e = own[k] + (linked[k] - own[k]) * link;
        reduction[k] = kneeOver(e - 100.0f, ceilings[k]);
      }
    } else {
      for (int k = 0; k < count; ++k) {
        const float e = own[k] + (linked[k] - own[k]) * link;
        const float over = kneeOver(magnitudeToDecibels(e), ceilings[k]);
        reduction[k] = e < below[k] ? 0.0f : over;
      }
    }
    if (lookAheadSamples != 0) {
      for (int k = 0; k < count; ++k) {
        const float loudest = std::max(magnitude0[k], magnitude1[k]);
        const float p = magnitude[k] + (loudest - magnitude[k]) * link;
        const float over = kneeOver(magnitudeToDecibels(p), ceilings[k]);
        reduction[k] = std::max(reduction[k], p < below[k] ? 0.0f : over);
      }
    }
    for (int k = 0; k < count; ++k) reduction[k] = -reduction[k];
  }
}

void LookAheadLimiter::storeAndFade(int count) noexcept {
  for (int k = 0; k < count; ++k)
    for (int c = 0; c < 2; ++c) {
      Channel& channel = channels[static_cast<size_t>(c)];
      channel.writeIndex = (channel.writeIndex + 1) & ringMask;
      const float stored = chunk[static_cast<size_t>(c)].reduction[static_cast<size_t>(k)];
      channel.reductionDb[static_cast<size_t>(channel.writeIndex)] = stored;
      if (lookAheadSamples != 0 && stored < 0.0f) fadeIn(channel, stored);
    }
}

void LookAheadLimiter::writeOutputs(float* const* io, int start, int count) const noexcept {
  const float* limits = ceilingGains.data();
  for (int c = 0; c < 2; ++c) {
    const float* samples = chunk[static_cast<size_t>(c)].outSample.data();
    const float* reductions = chunk[static_cast<size_t>(c)].outReduction.data();
    float* out = io[c] + start;
    for (int k = 0; k < count; ++k) {
      // Every value loaded before the selects, so that they stay selects.
      const float limit = limits[k];
      const float limited = samples[k] * reductionToGain(reductions[k]);
      out[k] = limited > limit ? limit : (limited < -limit ? -limit : limited);
    }
  }
}

float LookAheadLimiter::getNextReductionDb() const noexcept {
  float reduction = 0.0f;
  for (const Channel& channel : channels)
    reduction = std::min(reduction, channel.reductionDb[static_cast<size_t>((channel.writeIndex + 1) & ringMask)]);
  return reduction;
}
