#include "LookAheadLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "FastDecibels.h"
#include "LaneBlock.h"
#include "WideVectors.h"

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

// A composed run takes its reductions as straight pieces, each within this
// many dB of every reduction it stands for. A faded entry is a weighted mean
// of the reductions that reached it (weights of one sign, summing to one),
// so it moves by at most as much: a gain change of 5e-7 relative.
constexpr double pieceToleranceDb = 4.0e-6;

// Shorter runs are faded one by one: composing costs a pass over the whole
// look-ahead.
constexpr int minComposedRun = 16;
// Fewer fades are not worth laying the look-ahead out straight.
constexpr int minWholeFades = 4;

// Eight lanes of floats; the compiler splits them where the machine's
// vectors are narrower.
typedef float Lanes __attribute__((vector_size(32)));

// Every fade of `fadeAt` (sample i's reaching entries i .. i + total - 1 with
// the weights at `weights` - i, which are 0 outside that span) over
// entries[0 .. span), a group of entries at a time, held while every fade
// that reaches one of them passes over it. None of the fades may stop early
// (fadeRunWhole makes sure).
//
// A weight of 0 leaves an entry as it is: (r - v) 0 is a zero, and v plus a
// zero is v (a reduction is below 0, so the zero has v's sign when v is a
// zero).
[[gnu::always_inline]] inline void fadeGroupsBody(float* entries, int span, const float* reductions,
                                                  const int* fadeAt, int fades, const float* weights,
                                                  int total) noexcept {
  constexpr int group = LookAheadLimiter::fadeGroup, width = 8, vectors = group / width;
  int firstFade = 0;
  for (int j0 = 0; j0 < span; j0 += group) {
    Lanes v[vectors];
    std::memcpy(v, entries + j0, sizeof v);
    while (firstFade < fades && fadeAt[firstFade] + total - 1 < j0) ++firstFade;
    for (int f = firstFade; f < fades && fadeAt[f] < j0 + group; ++f) {
      const int i = fadeAt[f];
      const Lanes rs = Lanes{} + reductions[i];
      const float* w = weights + j0 - i;
      // Each entry's fades form one chain of dependent steps: enough groups of
      // lanes side by side keep the machine busy while each step completes.
#pragma GCC unroll 8
      for (int q = 0; q < vectors; ++q) {
        Lanes wq;
        std::memcpy(&wq, w + q * width, sizeof wq);
        v[q] = v[q] + (rs - v[q]) * wq;
      }
    }
    std::memcpy(entries + j0, v, sizeof v);
  }
}

// Multiplies and adds stay apart (no fused form): the values are those of the
// fades one after another.
[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void fadeGroupsWide(
    float* entries, int span, const float* reductions, const int* fadeAt, int fades, const float* weights,
    int total) noexcept {
  fadeGroupsBody(entries, span, reductions, fadeAt, fades, weights, total);
}

[[gnu::optimize("fp-contract=off")]] void fadeGroupsPlain(float* entries, int span, const float* reductions,
                                                          const int* fadeAt, int fades, const float* weights,
                                                          int total) noexcept {
  fadeGroupsBody(entries, span, reductions, fadeAt, fades, weights, total);
}

void fadeGroups(float* entries, int span, const float* reductions, const int* fadeAt, int fades,
                const float* weights, int total) noexcept {
  if (WideVectors::available)
    fadeGroupsWide(entries, span, reductions, fadeAt, fades, weights, total);
  else
    fadeGroupsPlain(entries, span, reductions, fadeAt, fades, weights, total);
}

// Whether a reduction fades anything back: one above the entry stored before
// it (or no reduction at all) would stop its fade at once.
inline bool fadesBack(float reduction, float before) noexcept { return reduction < 0.0f && reduction <= before; }

// A value at or below the float just below `r` (which a fade of r can leave
// behind), for any r: |r| 2^-23 is at least the step below a normal r, and the
// last term covers the subnormals.
inline float justBelow(float r) noexcept { return r - std::abs(r) * 0x1p-23f - 1.0e-30f; }

// The ring entries first .. first + count - 1 (count at most the ring's
// size) as at most two stretches of memory: fn(position of the stretch's
// first entry among them, the stretch, its length).
template <typename Ring, typename Fn>
[[gnu::always_inline]] inline void forStretches(Ring& ring, std::int64_t first, int count, Fn&& fn) noexcept {
  const int start = static_cast<int>(first & ringMask);
  const int head = std::min(count, LookAheadLimiter::ringSize - start);
  fn(0, ring.data() + start, head);
  if (head < count) fn(head, ring.data(), count - head);
}

// The smallest of `start` and values[0 .. n).
float smallestOf(const float* values, int n, float start) noexcept {
  int i = 0;
  float smallest = start;
#if defined(__SSE2__)
  __m128 least[4];
  for (__m128& l : least) l = _mm_set1_ps(start);
  for (; i + 16 <= n; i += 16)
    for (int q = 0; q < 4; ++q) least[q] = _mm_min_ps(_mm_loadu_ps(values + i + 4 * q), least[q]);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_min_ps(_mm_min_ps(least[0], least[1]), _mm_min_ps(least[2], least[3])));
  for (const float lane : lanes) smallest = std::min(smallest, lane);
#endif
  for (; i < n; ++i) smallest = std::min(smallest, values[i]);
  return smallest;
}

struct LevelInputs {
  const float* gains;
  float softClip;
  bool decibelEnvelope;
  int count;
};

// One channel's chunk after the input gain and soft clip, its magnitudes,
// and the levels its follower takes (magnitudes, or decibels above -100).
[[gnu::always_inline]] inline void levelsBody(const LevelInputs& in, const float* input, float* samples,
                                              float* magnitudes, float* levels) noexcept {
  const int count = in.count;
  for (int k = 0; k < count; ++k) samples[k] = input[k] * in.gains[k];
  if (in.softClip != 0.0f)
    for (int k = 0; k < count; ++k) {
      const float x = samples[k];
      samples[k] = x + (4.0f * std::tanh(x / 4.0f) - x) * in.softClip;
    }
  for (int k = 0; k < count; ++k) magnitudes[k] = std::abs(samples[k]);
  if (in.decibelEnvelope)
    for (int k = 0; k < count; ++k) levels[k] = magnitudeToDecibels(magnitudes[k]) + 100.0f;
  else
    std::copy(magnitudes, magnitudes + count, levels);
}

[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void levelsWide(const LevelInputs& in, const float* input,
                                                                         float* samples, float* magnitudes,
                                                                         float* levels) noexcept {
  levelsBody(in, input, samples, magnitudes, levels);
}

[[gnu::optimize("fp-contract=off")]] void levelsPlain(const LevelInputs& in, const float* input, float* samples,
                                                      float* magnitudes, float* levels) noexcept {
  levelsBody(in, input, samples, magnitudes, levels);
}

void levelsOf(const LevelInputs& in, const float* input, float* samples, float* magnitudes, float* levels) noexcept {
  if (WideVectors::available)
    levelsWide(in, input, samples, magnitudes, levels);
  else
    levelsPlain(in, input, samples, magnitudes, levels);
}

// The knee curve of a level against a ceiling: how far above it, in dB.
[[gnu::always_inline]] inline float kneeOver(float level, float ceiling, float knee) noexcept {
  const float a = std::max(0.0f, level - ceiling);
  const float b = std::max(0.0f, level + knee - ceiling);
  const float t = juce::jlimit(0.0f, 1.0f, (level - ceiling + knee) / (2.0f * knee));
  return b + (a - b) * t;
}

struct ReductionInputs {
  const float *magnitude0, *magnitude1, *ceilings, *below, *linked;
  float link, knee;
  bool decibelEnvelope, peaks;
  int count;
};

// One channel's reductions of a chunk, from its envelope and magnitudes and
// the link's. Under the knee the curve is 0: computed anyway and then
// dropped, so that the loops have no branch.
[[gnu::always_inline]] inline void reduceChannelBody(const ReductionInputs& in, const float* own,
                                                     const float* magnitude, float* reduction) noexcept {
  const int count = in.count;
  const float link = in.link, knee = in.knee;
  if (in.decibelEnvelope) {
    for (int k = 0; k < count; ++k) {
      const float e = own[k] + (in.linked[k] - own[k]) * link;
      reduction[k] = kneeOver(e - 100.0f, in.ceilings[k], knee);
    }
  } else {
    for (int k = 0; k < count; ++k) {
      const float e = own[k] + (in.linked[k] - own[k]) * link;
      const float over = kneeOver(magnitudeToDecibels(e), in.ceilings[k], knee);
      reduction[k] = e < in.below[k] ? 0.0f : over;
    }
  }
  if (in.peaks) {
    for (int k = 0; k < count; ++k) {
      const float loudest = std::max(in.magnitude0[k], in.magnitude1[k]);
      const float p = magnitude[k] + (loudest - magnitude[k]) * link;
      const float over = kneeOver(magnitudeToDecibels(p), in.ceilings[k], knee);
      reduction[k] = std::max(reduction[k], p < in.below[k] ? 0.0f : over);
    }
  }
  for (int k = 0; k < count; ++k) reduction[k] = -reduction[k];
}

[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void reduceChannelWide(
    const ReductionInputs& in, const float* own, const float* magnitude, float* reduction) noexcept {
  reduceChannelBody(in, own, magnitude, reduction);
}

[[gnu::optimize("fp-contract=off")]] void reduceChannelPlain(const ReductionInputs& in, const float* own,
                                                             const float* magnitude, float* reduction) noexcept {
  reduceChannelBody(in, own, magnitude, reduction);
}

void reduceChannel(const ReductionInputs& in, const float* own, const float* magnitude, float* reduction) noexcept {
  if (WideVectors::available)
    reduceChannelWide(in, own, magnitude, reduction);
  else
    reduceChannelPlain(in, own, magnitude, reduction);
}

// The output of a chunk's samples: each oldest sample times the gain of its
// reduction, clamped to the ceiling's gain.
[[gnu::always_inline]] inline void limitOutputsBody(const float* samples, const float* reductions, const float* limits,
                                                    float* out, int count) noexcept {
  for (int k = 0; k < count; ++k) {
    // Every value loaded before the selects, so that they stay selects.
    const float limit = limits[k];
    const float limited = samples[k] * reductionToGain(reductions[k]);
    out[k] = limited > limit ? limit : (limited < -limit ? -limit : limited);
  }
}

[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void limitOutputsWide(
    const float* samples, const float* reductions, const float* limits, float* out, int count) noexcept {
  limitOutputsBody(samples, reductions, limits, out, count);
}

[[gnu::optimize("fp-contract=off")]] void limitOutputsPlain(const float* samples, const float* reductions,
                                                            const float* limits, float* out, int count) noexcept {
  limitOutputsBody(samples, reductions, limits, out, count);
}

void limitOutputs(const float* samples, const float* reductions, const float* limits, float* out, int count) noexcept {
  if (WideVectors::available)
    limitOutputsWide(samples, reductions, limits, out, count);
  else
    limitOutputsPlain(samples, reductions, limits, out, count);
}

// One fade of `reduction` back from the entry before writeIndex over at most
// `total` entries of the ring, stopping at the first entry already deeper.
[[gnu::always_inline]] inline void fadeBackBody(float* ring, const float* weights, std::int64_t writeIndex, int total,
                                                float reduction) noexcept {
  // Entry m lies m + 1 places before the newest, so the entries run downwards
  // through memory until the ring wraps; the weights are stored the other
  // way round (entry m's at maxLookAheadSamples - 1 - m), so that entries
  // and weights of a stretch both run upwards. Each run is taken eight
  // entries at a time: a chunk with no entry already deeper than `reduction`
  // is faded whole, without a test per entry; the chunk holding the first
  // deeper entry is finished one entry at a time, in order, stopping there.
  constexpr int chunk = 8;
  const auto weightOf = [&](int m) { return weights[LookAheadLimiter::maxLookAheadSamples - 1 - m]; };
  for (int m = 0; m < total;) {
    const int newest = static_cast<int>((writeIndex - 1 - m) & ringMask);
    const int run = std::min(total - m, newest + 1);
    int j = 0;
    for (; j + chunk <= run; j += chunk) {
      // Entries m + j .. m + j + 7, upwards in memory from the last of them.
      float* entries = ring + (newest - j - (chunk - 1));
      const float* entryWeights = weights + (LookAheadLimiter::maxLookAheadSamples - 1 - (m + j + chunk - 1));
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

[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void fadeBackWide(
    float* ring, const float* weights, std::int64_t writeIndex, int total, float reduction) noexcept {
  fadeBackBody(ring, weights, writeIndex, total, reduction);
}

[[gnu::optimize("fp-contract=off")]] void fadeBackPlain(float* ring, const float* weights, std::int64_t writeIndex,
                                                        int total, float reduction) noexcept {
  fadeBackBody(ring, weights, writeIndex, total, reduction);
}

void fadeBack(float* ring, const float* weights, std::int64_t writeIndex, int total, float reduction) noexcept {
  if (WideVectors::available)
    fadeBackWide(ring, weights, writeIndex, total, reduction);
  else
    fadeBackPlain(ring, weights, writeIndex, total, reduction);
}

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
    double kept = 1.0, moment = 0.0;
    for (int m = 0; m < lookAheadSamples; ++m) {
      const double w = fadeWeights[static_cast<size_t>(maxLookAheadSamples - 1 - m)];
      if (m > 0) kept *= 1.0 - w;
      moment += m * w / kept;
      fadeKept[static_cast<size_t>(m)] = kept;
      fadeMoment[static_cast<size_t>(m)] = moment;
    }
    offsetWeights.fill(0.0f);
    for (int d = 0; d < lookAheadSamples; ++d)
      offsetWeights[static_cast<size_t>(fadeGroup + d)] =
          fadeWeights[static_cast<size_t>(maxLookAheadSamples - lookAheadSamples + d)];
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
    channel.below = 0.0f;
    channel.envelopeFilter.reset();
    channel.envelope = 0.0f;
  }
  linkFilter.reset();
}

void LookAheadLimiter::fadeIn(Channel& channel, float reduction) noexcept {
  fadeBack(channel.reductionDb.data(), fadeWeights.data(), channel.writeIndex, lookAheadSamples, reduction);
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
  // The smoothed values step by step (a value that is not moving gives its
  // target at every step, so it is read once), then each channel's levels in
  // one loop (no sample's depends on another's), then the three followers
  // together.
  const auto gainAt = [&](float gDb) {
    if (gDb != lastGainDb) {
      lastGainDb = gDb;
      inputGain = LaneBlock::decibelsToGain(gDb);
    }
    return inputGain;
  };
  if (gainDb.isSmoothing())
    for (int k = 0; k < count; ++k) inputGains[static_cast<size_t>(k)] = gainAt(gainDb.getNextValue());
  else
    std::fill_n(inputGains.begin(), count, gainAt(gainDb.getNextValue()));
  const auto ceilingAt = [&](int k, float ceiling) {
    if (ceiling != lastCeilingDb) {
      lastCeilingDb = ceiling;
      ceilingGain = LaneBlock::decibelsToGain(ceiling);
      if (ceiling - knee != underKneeFor) {
        underKneeFor = ceiling - knee;
        underKnee = std::pow(10.0f, underKneeFor / 20.0f) * underKneeMargin;
      }
    }
    ceilingDbs[static_cast<size_t>(k)] = ceiling;
    ceilingGains[static_cast<size_t>(k)] = ceilingGain;
    underKnees[static_cast<size_t>(k)] = underKnee;
  };
  if (ceilingDb.isSmoothing()) {
    for (int k = 0; k < count; ++k) ceilingAt(k, ceilingDb.getNextValue());
  } else {
    ceilingAt(0, ceilingDb.getNextValue());
    std::fill_n(ceilingDbs.begin() + 1, count - 1, ceilingDbs[0]);
    std::fill_n(ceilingGains.begin() + 1, count - 1, ceilingGains[0]);
    std::fill_n(underKnees.begin() + 1, count - 1, underKnees[0]);
  }
  const LevelInputs in{inputGains.data(), softClip, decibelEnvelope, count};
  for (int c = 0; c < 2; ++c) {
    Channel& channel = channels[static_cast<size_t>(c)];
    ChunkChannel& ch = chunk[static_cast<size_t>(c)];
    levelsOf(in, io[c] + start, ch.inSample.data(), ch.magnitude.data(), ch.envelope.data());
    forStretches(channel.samples, channel.writeIndex + 1, count, [&](int at, float* stretch, int length) {
      std::copy(ch.inSample.data() + at, ch.inSample.data() + at + length, stretch);
    });
  }
  // The levels are followed in place.
  PeakFollower<float>::runLinked(channels[0].envelopeFilter, channels[1].envelopeFilter, linkFilter,
                                 chunk[0].envelope.data(), chunk[1].envelope.data(), count, chunk[0].envelope.data(),
                                 chunk[1].envelope.data(), linkedEnvelope.data());
}

void LookAheadLimiter::computeReductions(int count) noexcept {
  const ReductionInputs in{chunk[0].magnitude.data(), chunk[1].magnitude.data(), ceilingDbs.data(), underKnees.data(),
                           linkedEnvelope.data(), stereoLink, knee, decibelEnvelope, lookAheadSamples != 0, count};
  for (ChunkChannel& ch : chunk) reduceChannel(in, ch.envelope.data(), ch.magnitude.data(), ch.reduction.data());
}

void LookAheadLimiter::storeAndFade(int count) noexcept {
  // The channels' rings are apart, so each channel's chunk runs on its own.
  for (int c = 0; c < 2; ++c) {
    Channel& channel = channels[static_cast<size_t>(c)];
    const float* reductions = chunk[static_cast<size_t>(c)].reduction.data();
    for (int k = 0; k < count;) {
      const Run run = wholeFadeRun(channel, reductions, k, count);
      if (run.strictlyDeeper >= minComposedRun && composeFades(channel, reductions + k, run.strictlyDeeper)) {
        k += run.strictlyDeeper;
        continue;
      }
      if (run.fades >= minWholeFades && fadeRunWhole(channel, reductions + k, run.length)) {
        k += run.length;
        continue;
      }
      // Not worth a look at the whole look-ahead again at once, unless a fade
      // comes that is known to reach all of it.
      const int steps = run.length > 0 ? run.length : std::min(count - k, minComposedRun);
      for (const int start = k, end = k + steps; k < end; ++k) {
        const float r = reductions[k];
        if (k > start && r <= channel.below &&
            fadesBack(r, channel.reductionDb[static_cast<size_t>(channel.writeIndex)]))
          break;
        storeAndFadeOne(channel, r);
      }
    }
  }
}

void LookAheadLimiter::storeAndFadeOne(Channel& channel, float stored) noexcept {
  const float before = channel.reductionDb[static_cast<size_t>(channel.writeIndex)];
  channel.writeIndex = (channel.writeIndex + 1) & ringMask;
  channel.reductionDb[static_cast<size_t>(channel.writeIndex)] = stored;
  // The stored entry, and every entry its fade passes, ends at or above
  // justBelow(stored) (those it does not pass are deeper already).
  channel.below = std::min(channel.below, justBelow(stored));
  if (lookAheadSamples != 0 && fadesBack(stored, before)) fadeIn(channel, stored);
}

LookAheadLimiter::Run LookAheadLimiter::wholeFadeRun(const Channel& channel, const float* reductions, int from,
                                                    int count) const noexcept {
  // The samples from `from` on whose fades, if any, each reach the whole
  // look-ahead: a reduction above the entry stored before it (the previous
  // reduction as it was stored; a fade never touches the entry it follows)
  // fades nothing; one at or below it reaches every entry when it is at or
  // below all of them. A fade leaves every entry it passes at or above its
  // own reduction (the nearest one, set with weight 1, at most one rounding
  // step below), so the run goes on while each fade is at or below the one
  // before. The bound is what the fades are checked against, not a proof
  // (a fade equal to the one before can meet that rounding step).
  Run run;
  const int total = lookAheadSamples;
  if (total < 2) return run;
  float before = channel.reductionDb[static_cast<size_t>(channel.writeIndex)];
  if (!fadesBack(reductions[from], before)) return run;
  // The least entry of the look-ahead, or the ring's bound when the first
  // fade is at or below that: the run's decisions are the same either way,
  // since from the first fade on the run is held to the fades.
  float floor = channel.below;
  if (!(reductions[from] <= floor)) {
    floor = 0.0f;
    forStretches(channel.reductionDb, channel.writeIndex + 1 - total, total,
                 [&](int, const float* stretch, int length) { floor = smallestOf(stretch, length, floor); });
  }
  bool strict = true;
  int k = from;
  for (; k < count; ++k) {
    const float r = reductions[k];
    if (fadesBack(r, before)) {
      if (r > floor) break;
      strict = strict && r < before;
      floor = r;
      ++run.fades;
    } else {
      strict = false;
    }
    if (strict) run.strictlyDeeper = k - from + 1;
    before = r;
  }
  run.length = k - from;
  return run;
}

bool LookAheadLimiter::fadeRunWhole(Channel& channel, const float* reductions, int n) noexcept {
  // The run's fades, each assumed to reach the whole look-ahead, applied
  // entry by entry, a group of entries held while every fade that reaches
  // any of them passes over it: the same operations on every entry in the
  // same order as one fade after another, so the same values, as long as no
  // fade would have stopped early. If one would have, nothing is done and the
  // caller fades the run one by one.
  //
  // Whether a fade would have stopped is known before any is applied. Every
  // entry of the look-ahead is at or above the run's first reduction (the
  // run's bound), and a fade moves each entry it passes from at or above its
  // reduction to at or above it (weights below 1), except the newest, which
  // it sets with weight 1 to v + (r - v), one rounding step below r at worst.
  // A later fade is no shallower, and no entry between them is deeper than
  // the earlier one: so only a fade equal to the fade before it can meet a
  // deeper entry, and only that newest one, still as the fade before left it.
  float before = channel.reductionDb[static_cast<size_t>(channel.writeIndex)];
  float lastSet = 0.0f;
  int fades = 0;
  for (int i = 0; i < n; ++i) {
    const float r = reductions[i];
    if (fadesBack(r, before)) {
      if (fades > 0 && r > lastSet) return false;
      runFadeAt[static_cast<size_t>(fades++)] = i;
      lastSet = before + (r - before);
    }
    before = r;
  }
  const int total = lookAheadSamples;
  const int span = total + n;
  const std::int64_t base = channel.writeIndex + 1 - total;
  float* entries = runEntries.data();
  forStretches(channel.reductionDb, base, total,
               [&](int at, const float* stretch, int length) { std::copy(stretch, stretch + length, entries + at); });
  std::copy(reductions, reductions + n, entries + total);
  std::fill(entries + span, entries + span + fadeGroup, 0.0f);
  fadeGroups(entries, span, reductions, runFadeAt.data(), fades, offsetWeights.data() + fadeGroup, total);
  forStretches(channel.reductionDb, base, span,
               [&](int at, float* stretch, int length) { std::copy(entries + at, entries + at + length, stretch); });
  channel.writeIndex = (channel.writeIndex + n) & ringMask;
  // Each fade leaves what it passes at or above justBelow of itself.
  channel.below = std::min(channel.below, justBelow(smallestOf(reductions, n, 0.0f)));
  return true;
}

bool LookAheadLimiter::composeFades(Channel& channel, const float* reductions, int n) noexcept {
  // A run whose first reduction is at least as deep as every entry of the
  // look-ahead and each of whose reductions is strictly deeper than the one
  // before (wholeFadeRun): each fade reaches all lookAheadSamples entries,
  // as a rounding step below the one before cannot stop a strictly deeper
  // fade. So every entry takes a known sequence
  // of fades, at consecutive distances, and its value after them is
  //   v P + sum over the fades of r w(m) (product of 1 - w over the later ones)
  // with P the product of 1 - w over all of them: with the reductions taken as
  // straight pieces, a few table look-ups per piece.
  const int total = lookAheadSamples;
  const std::int64_t newest = channel.writeIndex;

  int pieceCount = 0;
  for (int first = 0, guess = n; first < n;) {
    int last = std::min(n - 1, first + guess - 1);
    for (;;) {
      const double start = reductions[first];
      const double slope = last > first ? (reductions[last] - start) / (last - first) : 0.0;
      bool fits = true;
      for (int k = first + 1; k < last && fits; ++k)
        fits = std::abs(reductions[k] - (start + slope * (k - first))) <= pieceToleranceDb;
      if (fits) {
        pieces[static_cast<size_t>(pieceCount++)] = {first, last, start, slope};
        break;
      }
      last = first + (last - first) / 2;
    }
    // Composing costs several look-ups per entry and piece, a grouped fade a
    // fraction of one vector step per entry: more pieces than one per 128
    // reductions cost more than the fades they stand for (a reverb's ripple
    // on a rising level breaks the run into many).
    if (pieceCount * 128 > std::max(n, 128)) return false;
    guess = 2 * (last - first + 1);
    first = last + 1;
  }

  // Entry j of the run's span lies at newest + 1 - total + j; those from
  // `total` on are the run's own reductions, stored as it goes. The fade of
  // the run's sample k reaches entry j at distance m = k + total - 1 - j.
  const std::int64_t base = newest + 1 - total;
  int firstPiece = 0;
  for (int j = 0; j < total + n; ++j) {
    float& slot = channel.reductionDb[static_cast<size_t>((base + j) & ringMask)];
    double value = j < total ? slot : reductions[j - total];
    const int kFirst = std::max(0, j - total + 1), kLast = std::min(n - 1, j);
    while (firstPiece < pieceCount && pieces[static_cast<size_t>(firstPiece)].last < kFirst) ++firstPiece;
    for (int p = firstPiece; p < pieceCount && pieces[static_cast<size_t>(p)].first <= kLast; ++p) {
      const Piece& piece = pieces[static_cast<size_t>(p)];
      const int from = std::max(kFirst, piece.first) + total - 1 - j;
      const int to = std::min(kLast, piece.last) + total - 1 - j;
      const double keptAfter = fadeKept[static_cast<size_t>(to)];
      const double left = from == 0 ? 0.0 : keptAfter / fadeKept[static_cast<size_t>(from - 1)];
      const double moment =
          fadeMoment[static_cast<size_t>(to)] - (from == 0 ? 0.0 : fadeMoment[static_cast<size_t>(from - 1)]);
      // The piece's reduction at distance m: start + slope (m + j - total + 1 - first).
      const double atZero = piece.start + piece.slope * (j - total + 1 - piece.first);
      value = value * left + atZero * (1.0 - left) + piece.slope * keptAfter * moment;
    }
    slot = static_cast<float>(value);
  }
  channel.writeIndex = (newest + n) & ringMask;
  // Composed entries lie within pieceToleranceDb of the fades one by one,
  // each of which is at or above justBelow of the run's deepest reduction
  // (its last), so 1e-5 dB below that bounds them, whatever their rounding.
  const float deepest = reductions[n - 1];
  channel.below = std::min(channel.below, justBelow(deepest - (1.0e-5f + std::abs(deepest) * 4.0e-7f)));
  return true;
}

void LookAheadLimiter::writeOutputs(float* const* io, int start, int count) const noexcept {
  for (int c = 0; c < 2; ++c)
    limitOutputs(chunk[static_cast<size_t>(c)].outSample.data(), chunk[static_cast<size_t>(c)].outReduction.data(),
                 ceilingGains.data(), io[c] + start, count);
}

float LookAheadLimiter::getNextReductionDb() const noexcept {
  float reduction = 0.0f;
  for (const Channel& channel : channels)
    reduction = std::min(reduction, channel.reductionDb[static_cast<size_t>((channel.writeIndex + 1) & ringMask)]);
  return reduction;
}
