/*
 * Limits stereo audio in place by storing each frame together with its gain reduction and applying
 * both when the frame leaves a delay ring. For each frame process() runs the level followers of
 * both channels, turns the linked levels into reductions through kneeOver(), lets fadeIn() deepen
 * the reductions of earlier frames that are still waiting, and then outputs the oldest slot.
 * setParameters() prepares the knee and the fade weights that this path reads. The filters must be
 * prepared before their times are set or a sample is processed, which the constructor sees to.
 */
#include "ReferenceLookAheadLimiter.h"

#include <algorithm>
#include <cmath>

#include "LaneBlock.h"

namespace {

// Works as a wrap only because ringSize is a power of two: 1024 & 1023 is 0, and -1 & 1023 is
// 1023, so stepping back past the start also lands at the end.
constexpr std::int64_t ringMask = ReferenceLookAheadLimiter::ringSize - 1;

// 20 log10 of a magnitude, floored at -100 dB (and -100 for 0 or less).
float magnitudeToDecibels(float magnitude) noexcept {
  return magnitude > 0.0f ? std::max(20.0f * std::log10(magnitude), -100.0f) : -100.0f;
}

// A level that is plainly below `floorGain` (the linear level of ceiling -
// knee) lies under the knee, where the curve is exactly 0, so its logarithm
// is not needed. The margin keeps the shortcut clear of rounding at the edge.
constexpr float underKneeMargin = 0.999f;

}  // namespace

ReferenceLookAheadLimiter::ReferenceLookAheadLimiter() {
  const juce::dsp::ProcessSpec spec{LaneBlock::sampleRate, static_cast<juce::uint32>(LaneBlock::maxSamples),
                                    static_cast<juce::uint32>(LaneBlock::numChannels)};
  linkFilter.prepare(spec);
  for (Channel& channel : channels) channel.envelopeFilter.prepare(spec);
  setParameters(0.0f, 0.0f, 250.0f, 6.0f, 0.1f, 1.0f, false);
  reset();
}

void ReferenceLookAheadLimiter::setParameters(float newKnee, float attack, float release, float lookAhead, float newSoftClip,
                                     float newStereoLink, bool newDecibelEnvelope) noexcept {
  for (Channel& channel : channels) {
    channel.envelopeFilter.setAttackTime(attack);
    channel.envelopeFilter.setReleaseTime(release);
  }
  linkFilter.setAttackTime(3.0f * attack);
  linkFilter.setReleaseTime(0.5f * release);
  // The floor keeps the division by 2 * knee in kneeOver() finite when the knee is set to 0.
  knee = newKnee > 0.00001f ? newKnee : 0.00001f;
  // Fractions of a sample are cut off: 6 ms is 264.6 samples and becomes 264.
  const auto samples = static_cast<std::uint16_t>(static_cast<int>(lookAhead * 44100.0f / 1000.0f));
  // At 1023 the fade reaches back to the slot that is output in the same frame. One more would run
  // into the slot just written.
  const std::uint16_t newLookAhead = std::min<std::uint16_t>(samples, maxLookAheadSamples);
  // fadeWeightsFor starts at -1, so the first call fills the table even if the requested length
  // equals the initial lookAheadSamples.
  if (newLookAhead != lookAheadSamples || fadeWeightsFor != newLookAhead) {
    lookAheadSamples = newLookAhead;
    const float length = static_cast<float>(lookAheadSamples);
    for (int m = 0; m < lookAheadSamples; ++m) {
      // For a length of 4 the weights are 1, 0.316, 0.0625 and 0.0039: full effect next to the
      // peak, almost none at the far end.
      const float w = 1.0f - static_cast<float>(m) / length;
      const float w2 = w * w;
      fadeWeights[static_cast<size_t>(m)] = w2 * w2;
    }
    fadeWeightsFor = lookAheadSamples;
  }
  softClip = newSoftClip;
  stereoLink = juce::jlimit(0.0f, 1.0f, newStereoLink);
  // The followers hold decibels plus 100 in one mode and linear levels in the other, so values
  // kept across a switch would be read in the wrong unit. The old mode must still be stored when
  // this is compared.
  if (newDecibelEnvelope != decibelEnvelope) reset();
  decibelEnvelope = newDecibelEnvelope;
}

void ReferenceLookAheadLimiter::reset() noexcept {
  for (Channel& channel : channels) {
    channel.writeIndex = 0;
    channel.samples.fill(0.0f);
    channel.reductionDb.fill(0.0f);
    channel.envelopeFilter.reset();
    channel.envelope = 0.0f;
  }
  linkFilter.reset();
}

// Gives the decibels to take off, blending from the line that starts at ceiling - knee to the one
// that starts at the ceiling. With a knee of 6 and a ceiling of 0, a level of -6 gives 0, a level
// of 0 gives 6 + (0 - 6) * 0.5 = 3, and a level of 6 gives 12 + (6 - 12) * 1 = 6.
float ReferenceLookAheadLimiter::kneeOver(float level, float ceiling) const noexcept {
  const float a = std::max(0.0f, level - ceiling);
  const float b = std::max(0.0f, level + knee - ceiling);
  const float t = juce::jlimit(0.0f, 1.0f, (level - ceiling + knee) / (2.0f * knee));
  return b + (a - b) * t;
}

// Reductions are negative, so the deeper one is the smaller number. Each entry moves towards
// `reduction` by its weight: an entry of -2 with weight 0.316 and a reduction of -6 becomes about
// -3.26.
void ReferenceLookAheadLimiter::fadeIn(Channel& channel, float reduction) noexcept {
  // Entry m lies m + 1 places before the newest, so the entries run downwards
  // through memory until the ring wraps. Each run is taken eight entries at a
  // time: a chunk with no entry already deeper than `reduction` is faded
  // whole, without a test per entry; the chunk holding the first deeper entry
  // is finished one entry at a time, stopping there.
  constexpr int chunk = 8;
  float* ring = channel.reductionDb.data();
  const int total = lookAheadSamples;
  for (int m = 0; m < total;) {
    // With writeIndex 2 and 264 entries to fade, the first run covers slots 1 and 0, then m = 2
    // gives slot 1023 and a run of the remaining 262.
    const int newest = static_cast<int>((channel.writeIndex - 1 - m) & ringMask);
    const int run = std::min(total - m, newest + 1);
    float* entries = ring + newest;  // entries[-j] is entry m + j
    const float* weights = fadeWeights.data() + m;
    int j = 0;
    for (; j + chunk <= run; j += chunk) {
      bool deeper = false;
      for (int k = 0; k < chunk; ++k) deeper |= reduction > entries[-(j + k)];
      if (deeper) break;
      for (int k = 0; k < chunk; ++k) {
        float& entry = entries[-(j + k)];
        entry = entry + (reduction - entry) * weights[j + k];
      }
    }
    // Takes over where the loop above stopped, either at a chunk with a deeper entry or at a rest
    // of fewer than eight. The return ends the whole fade, including a run beyond the wrap.
    for (; j < run; ++j) {
      float& entry = entries[-j];
      if (reduction > entry) return;
      entry = entry + (reduction - entry) * weights[j];
    }
    m += run;
  }
}

void ReferenceLookAheadLimiter::process(float* left, float* right, int n, Smoothed& gainDb, Smoothed& ceilingDb) noexcept {
  float* io[2] = {left, right};
  // The decibel-to-gain conversions are cached while their inputs hold still.
  float lastGainDb = std::numeric_limits<float>::quiet_NaN(), inputGain = 0.0f;
  // NaN compares unequal to everything, so the first frame always fills these cached gains.
  float lastCeilingDb = std::numeric_limits<float>::quiet_NaN(), ceilingGain = 0.0f, underKnee = 0.0f;

  for (int i = 0; i < n; ++i) {
    const float gDb = gainDb.getNextValue();
    if (gDb != lastGainDb) {
      lastGainDb = gDb;
      inputGain = LaneBlock::decibelsToGain(gDb);
    }
    float clipped[2];
    // Both channels must finish this pass first, because the link and the loudest peak below need
    // the two of them.
    for (int c = 0; c < 2; ++c) {
      Channel& channel = channels[static_cast<size_t>(c)];
      const float x = io[c][i] * inputGain;
      channel.writeIndex = (channel.writeIndex + 1) & ringMask;
      // Blends towards 4 * tanh(x / 4): an input of 4 becomes about 3.05 at softClip 1 and 3.52 at
      // 0.5.
      const float y = softClip != 0.0f ? x + (4.0f * std::tanh(x / 4.0f) - x) * softClip : x;
      channel.samples[static_cast<size_t>(channel.writeIndex)] = y;
      clipped[c] = y;
      // Adding 100 puts the -100 dB floor at 0, which is where a reset follower rests. The 100 is
      // taken off again before kneeOver().
      const float level = decibelEnvelope ? magnitudeToDecibels(std::abs(y)) + 100.0f : std::abs(y);
      channel.envelope = channel.envelopeFilter.processSample(c, level);
    }

    const float ceiling = ceilingDb.getNextValue();
    if (ceiling != lastCeilingDb) {
      lastCeilingDb = ceiling;
      ceilingGain = LaneBlock::decibelsToGain(ceiling);
      underKnee = std::pow(10.0f, (ceiling - knee) / 20.0f) * underKneeMargin;
    }
    const float linked = linkFilter.processSample(0, std::max(channels[0].envelope, channels[1].envelope));
    const float loudest = std::max(std::abs(clipped[0]), std::abs(clipped[1]));

    for (int c = 0; c < 2; ++c) {
      Channel& channel = channels[static_cast<size_t>(c)];
      const float own = channel.envelope;
      // At a stereoLink of 1 both channels use the linked level and so get the same follower
      // reduction; at 0 each keeps its own.
      const float e = own + (linked - own) * stereoLink;
      float over = 0.0f;
      if (decibelEnvelope) {
        over = kneeOver(e - 100.0f, ceiling);
      } else if (!(e < underKnee)) {
        over = kneeOver(magnitudeToDecibels(e), ceiling);
      }
      // The reduction shares its sample's slot, so the two leave the ring together.
      float& stored = channel.reductionDb[static_cast<size_t>(channel.writeIndex)];
      stored = -over;
      if (lookAheadSamples != 0) {
        const float magnitude = std::abs(clipped[c]);
        // Uses the clipped sample itself, not the follower, so a peak too short for the attack
        // time still counts. Only the deeper of the two reductions is kept.
        const float p = magnitude + (loudest - magnitude) * stereoLink;
        if (!(p < underKnee)) {
          const float peakOver = kneeOver(magnitudeToDecibels(p), ceiling);
          if (peakOver > over) stored = -peakOver;
        }
        if (stored < 0.0f) fadeIn(channel, stored);
      }
    }

    for (int c = 0; c < 2; ++c) {
      const Channel& channel = channels[static_cast<size_t>(c)];
      const auto oldest = static_cast<size_t>((channel.writeIndex + 1) & ringMask);
      const float reduction = channel.reductionDb[oldest];
      const float gain = reduction == 0.0f ? 1.0f : LaneBlock::decibelsToGain(reduction);
      // The clamp uses the ceiling of the current frame, not the one in force when the sample came
      // in, so a ceiling lowered meanwhile still holds.
      io[c][i] = juce::jlimit(-ceilingGain, ceilingGain, channel.samples[oldest] * gain);
    }
  }
}

float ReferenceLookAheadLimiter::getNextReductionDb() const noexcept {
  float reduction = 0.0f;
  for (const Channel& channel : channels)
    reduction = std::min(reduction, channel.reductionDb[static_cast<size_t>((channel.writeIndex + 1) & ringMask)]);
  return reduction;
}
