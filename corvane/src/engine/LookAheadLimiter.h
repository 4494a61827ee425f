#pragma once
// The production stage's detector, gain computer and delay: a stereo
// look-ahead limiter with a soft knee whose threshold is the ceiling. Each
// channel's envelope is blended with the louder channel's (stereo link); with
// look-ahead the instantaneous peak joins in and a new reduction is faded in
// backwards over the look-ahead time (a quartic fade, strongest at the peak).
// The audio always leaves exactly 1023 samples after it entered, and is
// clamped to the ceiling.
//
// A block runs in chunks short enough that no fade of the chunk reaches the
// entries its outputs read (those lie 1023 samples back, the fades at most
// the look-ahead): the followers run sample by sample, the decibels and knee
// curves of the whole chunk in one loop, the reductions are stored and faded
// in order, and the outputs of the whole chunk in one loop again. The
// decibels come from FastDecibels.h, so the output is within 1e-5 of the
// library-computed limiter (tested against a copy of it), except where a
// fade's stop decision is a near-tie: there the limiter as it was flips
// between stopping and fading on for any change of the decibels, and with a
// 2 % ripple on rising steps at the lane's defaults the output moves by up
// to 1.5e-3, -56 dBFS (the copy given the same fast decibels agrees within
// 4e-7); the test holds that case to 2e-3.
//
// A level that keeps rising makes every new reduction deeper than every entry
// of the look-ahead, so each one fades all of them. A long run of reductions
// each strictly deeper than the last that lies on one or two straight pieces
// is composed (composeFades: a few look-ups per entry and piece, whatever the
// look-ahead; each faded entry within 4e-6 dB of the fades one by one). Any
// other run whose fades each reach the whole look-ahead, with reductions
// between them that fade nothing, is faded entry by entry in vector registers
// (fadeRunWhole: the same values as one fade after another; whether one of
// them would stop early is read from the run's reductions before any is
// applied). Each channel keeps a bound at or below every entry of its ring,
// so that a fade at or below it starts such a run without a look at the
// look-ahead; a reduction above the entry before it is stored without a fade.
//
// Threads: the lane's processing thread. Memory: fixed rings and chunk
// buffers inside the object; nothing is allocated while processing.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cstdint>
#include <limits>

#include "PeakFollower.h"

class LookAheadLimiter {
 public:
  static constexpr int ringSize = 1024;
  static constexpr int latencySamples = ringSize - 1;
  static constexpr int maxLookAheadSamples = latencySamples;
  // Entries faded side by side in a run faded whole.
  static constexpr int fadeGroup = 64;

  struct Channel {
    std::int64_t writeIndex = 0;
    std::array<float, ringSize> samples{};
    std::array<float, ringSize> reductionDb{};
    PeakFollower<float> envelopeFilter;  // its own channel's entry
    float envelope = 0.0f;
    // At or below every reduction in the ring (a bound kept as entries are
    // stored and faded, not their least), so that a fade at or below it is
    // known to reach the whole look-ahead without a look at the ring.
    float below = 0.0f;
  };

  using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

  LookAheadLimiter();

  // Times in ms, knee in dB, look-ahead in ms (at most 1023 samples). A change
  // of envelope mode clears the rings and the followers.
  void setParameters(float knee, float attack, float release, float lookAhead, float softClip, float stereoLink,
                     bool decibelEnvelope) noexcept;

  // Empty rings, followers at rest.
  void reset() noexcept;

  // Limits n frames in place; gainDb and ceilingDb advance one step per frame.
  void process(float* left, float* right, int n, Smoothed& gainDb, Smoothed& ceilingDb) noexcept;

  // The smaller of 0 and the two reductions (dB) due at the next output sample.
  float getNextReductionDb() const noexcept;

  float getKnee() const noexcept { return knee; }
  std::uint16_t getLookAheadSamples() const noexcept { return lookAheadSamples; }
  float getSoftClip() const noexcept { return softClip; }
  float getStereoLink() const noexcept { return stereoLink; }
  bool isDecibelEnvelope() const noexcept { return decibelEnvelope; }

 private:
  // The tests reach the run steps, one channel's ring at a time.
  friend class LookAheadLimiterTesting;

  static constexpr int chunkCapacity = 256;

  void fadeIn(Channel& channel, float reduction) noexcept;
  void storeAndFadeOne(Channel& channel, float stored) noexcept;
  struct Run {
    int length = 0;     // samples, from the first
    int fades = 0;      // of them, the ones that fade
    int strictlyDeeper = 0;  // the first ones, each a fade deeper than the one before
  };
  Run wholeFadeRun(const Channel& channel, const float* reductions, int from, int count) const noexcept;
  bool composeFades(Channel& channel, const float* reductions, int n) noexcept;
  bool fadeRunWhole(Channel& channel, const float* reductions, int n) noexcept;
  // The steps of one chunk of `count` samples from `start`.
  void takeOutputs(int count) noexcept;
  void followLevels(float* const* io, int start, int count, Smoothed& gainDb, Smoothed& ceilingDb) noexcept;
  void computeReductions(int count) noexcept;
  void storeAndFade(int count) noexcept;
  void writeOutputs(float* const* io, int start, int count) const noexcept;

  PeakFollower<float> linkFilter;
  std::array<Channel, 2> channels;
  float knee = 0.0001f;
  std::uint16_t lookAheadSamples = 1;
  float softClip = 0.0f;
  float stereoLink = 1.0f;
  bool decibelEnvelope = false;
  // (1 - m / lookAheadSamples)^4 for m below lookAheadSamples, computed when
  // the look-ahead changes.
  std::array<float, maxLookAheadSamples> fadeWeights{};
  int fadeWeightsFor = -1;
  // For composed fades, with w(m) the weight above: fadeKept[m] the product
  // of 1 - w(i) for i = 1 .. m (what is left of an entry after the fades at
  // distances 1 .. m), fadeMoment[m] the sum of i w(i) / fadeKept[i] for
  // i = 0 .. m.
  std::array<double, maxLookAheadSamples> fadeKept{};
  std::array<double, maxLookAheadSamples> fadeMoment{};

  // The straight pieces a composed run's reductions are taken as.
  struct Piece {
    int first, last;
    double start, slope;  // the reduction at `first`, and its change per sample
  };
  std::array<Piece, chunkCapacity> pieces;

  // For runs faded whole: the weights by the offset d of an entry from the
  // oldest one a fade reaches (w(lookAheadSamples - 1 - d)), 0 outside
  // 0 .. lookAheadSamples - 1 over a margin of one group either side; the run's
  // entries laid out straight; the run's fades.
  std::array<float, maxLookAheadSamples + 2 * fadeGroup> offsetWeights{};
  std::array<float, ringSize + 2 * fadeGroup> runEntries{};
  std::array<int, chunkCapacity> runFadeAt{};

  // Caches of the decibel-to-gain conversions, kept while their inputs hold.
  float lastGainDb = 0.0f, inputGain = 1.0f;
  float lastCeilingDb = 0.0f, ceilingGain = 1.0f, underKnee = 0.0f;
  float underKneeFor = std::numeric_limits<float>::quiet_NaN();  // the ceiling - knee of underKnee

  // One chunk, sample k of it at index k.
  using ChunkBuffer = std::array<float, chunkCapacity>;
  struct ChunkChannel {
    ChunkBuffer inSample;    // y, after gain and soft clip
    ChunkBuffer magnitude;   // |y|
    ChunkBuffer envelope;    // the follower's output
    ChunkBuffer reduction;   // the reduction to store, dB
    ChunkBuffer outSample;   // the oldest sample, due out
    ChunkBuffer outReduction;
  };
  std::array<ChunkChannel, 2> chunk;
  ChunkBuffer inputGains, linkedEnvelope, ceilingDbs, ceilingGains, underKnees;
};
