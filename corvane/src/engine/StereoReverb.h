#pragma once
// A stereo reverb of eight damped combs and four all-passes per channel that
// gives, sample for sample and bit for bit, what the framework's
// juce::Reverb::processStereo gives for the same settings, calls and input:
// the same float operations in the same order for every comb, all-pass and
// gain, the same gain and damping ramps (the framework's SmoothedValue), the
// same +0.1 -0.1 denormal guard. Only the order of the work differs: a block
// is cut into runs no longer than any filter's buffer, so that within a run
// no filter reads what the run writes. Then what every comb gives is a
// stretch of its buffer, read ahead, and every all-pass and the mix run
// across time, vectors of samples at once; only each comb's one-pole damping
// state is a recurrence, and the sixteen combs run it side by side in vector
// lanes, sample after sample, while the rest of the work fills its waits.
// The AVX2 kernel works on eight floats, the plain one (for processors
// without AVX2) on four; both give the framework's bits.
//
// Threads: one processing thread; the setters between blocks on that thread.
// Memory: the filters' buffers are allocated by the constructor and by
// setSampleRate, never while processing.
#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

class StereoReverb {
 public:
  using Parameters = juce::Reverb::Parameters;

  // The instruction set the kernel is built for.
  enum class Kernel { plain, avx2 };
  // AVX2 where the processor has it, else plain.
  static Kernel fastestKernel() noexcept;

  // The framework's default parameters at 44100 Hz. A kernel the processor
  // lacks falls back to plain.
  explicit StereoReverb(Kernel kernel = fastestKernel());

  const Parameters& getParameters() const noexcept { return parameters; }
  Kernel getKernel() const noexcept { return kernel; }

  // New targets for the gains, damping and feedback, reached over 10 ms.
  void setParameters(const Parameters& newParameters) noexcept;

  // Sizes the filters for `sampleRate` (bounded to 8 kHz .. 768 kHz), clears
  // them and ends every ramp at its target.
  void setSampleRate(double sampleRate);

  // Clears the filters' buffers; the ramps go on.
  void reset() noexcept;

  // The reverb of two distinct channels, in place.
  void processStereo(float* left, float* right, int numSamples) noexcept;

  static constexpr int numChannels = 2;
  static constexpr int numCombs = 8;
  static constexpr int numAllPasses = 4;
  // The longest run; its work arrays stay in the first-level cache.
  static constexpr int maxRun = 256;

  // A filter's buffer and the position read and then written next. After
  // the `size` samples of the ring come maxRun more, which begin with a copy
  // of the ring's first longestRun samples.
  struct Line {
    std::vector<float> samples;
    int size = 0;
    int index = 0;
  };
  struct Comb : Line {
    float last = 0.0f;  // the damping filter's state
  };

  // A ramp's values over a run; `settled`: all maxRun of them are the
  // value whose bits are settledBits.
  struct alignas(32) RampValues {
    float values[maxRun];
    bool settled = false;
    std::uint32_t settledBits = 0;
  };

  // The work arrays of one run, per sample (channel-wise where it says).
  struct alignas(32) Run {
    float input[maxRun];
    RampValues damp;
    float keep[maxRun];  // 1 - damp
    RampValues feedback;
    RampValues dry;
    RampValues wet1;
    RampValues wet2;
    float wet[numChannels][maxRun];  // the sum over the combs
    // Each sample's comb outputs side by side, then what the combs write back.
    float lanes[numChannels][maxRun][numCombs];
  };

 private:
  void processRun(float* left, float* right, int samples) noexcept;

  Kernel kernel;
  Parameters parameters;
  float gain = 0.0f;
  int longestRun = 1;  // no longer than any filter's buffer, nor maxRun
  std::array<std::array<Comb, numCombs>, numChannels> combs;
  std::array<std::array<Line, numAllPasses>, numChannels> allPasses;
  juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;
  Run run{};
};
