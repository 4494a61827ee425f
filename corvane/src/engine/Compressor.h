#pragma once
// One track compressor stage: the detector of CorvaneCompressor.h with a
// parallel (dry) blend, a make-up gain ramped over 440 samples and a
// click-free bypass. The caller writes the seven settings before each block;
// the stage runs at 44100 Hz on stereo blocks of 2048 samples.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

#include "CorvaneCompressor.h"
#include "LaneBlock.h"
#include "DryWetMixer.h"

class Compressor {
 public:
  Compressor();

  // Compresses the block in place. A disabled stage fades to the dry input
  // across one block and then leaves blocks (and its gain readings) alone.
  // A block that is not 2 x 2048 is compressed and scaled by the make-up gain,
  // but both mixers refuse it (logged at ERROR).
  void process(juce::AudioBuffer<float>& block) noexcept;

  // first.process, then second.process on the block. Where both give back
  // their input (isTransparentFor), each sees the same block, so their
  // detectors advance side by side in one pass over it.
  static void processBoth(Compressor& first, Compressor& second, juce::AudioBuffer<float>& block) noexcept;

  // The lane's processing reset: clears the detector and its gain readings;
  // settings, mixers and smoother stay.
  void reset() noexcept { compressor.reset(); }

  float getGainReduction() const noexcept { return compressor.getGainReduction(); }

  bool enabled = false;
  float attack = 20.0f;     // ms
  float release = 40.0f;    // ms
  float threshold = -12.0f;  // dB
  float ratio = 2.0f;
  float parallel = 0.5f;  // share of the uncompressed signal, 0 to 1
  float gain = 0.0f;      // make-up, dB

  // At ratio 1, no make-up gain, the even parallel blend and the mixers
  // settled, the stage gives back its input exactly; it then only advances
  // the detector.
  bool isTransparentFor(const juce::AudioBuffer<float>& block) const noexcept;

  DryWetMixer parallelMixer;
  DryWetMixer bypassMixer;
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gainSmoother;
  juce::dsp::corvane::Compressor<float> compressor;

 private:
  // The settings handed to the detector, as every block begins.
  void applySettings() noexcept;
  // process once applySettings has run.
  void processWithSettings(juce::AudioBuffer<float>& block) noexcept;
  // Disabled and faded out: the block and the detector are left alone.
  bool isBypassed() const noexcept { return !enabled && std::abs(bypassMixer.getCurrentWet()) < 0.001f; }

  std::array<float, 2 * LaneBlock::maxSamples> envelopes{};  // the detector's, for one block
};

// The lane's two track compressors from its one amount a (0 to 1): the first
// ratio 1 + 3a, threshold -32a dB, make-up 12a dB; the second ratio 1 + 0.5a,
// threshold -3 dB; both enabled with parallel 0.5.
void setTrackCompressorAmount(Compressor& first, Compressor& second, float amount) noexcept;
