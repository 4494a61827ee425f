#pragma once
// The track compressor's detector and gain computer: the framework's
// feed-forward compressor (peak envelope follower, hard knee) that also keeps
// the gain it applied to the latest sample of each of two channels, so that
// the engine can report how hard a lane is compressed. Mono or stereo only.
//
// The level follower is PeakFollower (the framework's ballistics, inline).
// A setter given the value it already holds recomputes nothing.
//
// Threads: the owner's processing thread.
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>
#include <type_traits>

#include "FastDecibels.h"
#include "PeakFollower.h"

namespace juce::dsp::corvane {

template <typename SampleType>
class Compressor {
 public:
  Compressor() { update(); }

  void setThreshold(SampleType decibels) {
    if (decibels == thresholddB) return;
    thresholddB = decibels;
    update();
  }
  // 1 or more.
  void setRatio(SampleType newRatio) {
    jassert(newRatio >= static_cast<SampleType>(1));
    if (newRatio == ratio) return;
    ratio = newRatio;
    update();
  }
  void setAttack(SampleType milliseconds) {
    if (milliseconds == attackTime) return;
    attackTime = milliseconds;
    update();
  }
  void setRelease(SampleType milliseconds) {
    if (milliseconds == releaseTime) return;
    releaseTime = milliseconds;
    update();
  }

  void prepare(const ProcessSpec& spec) {
    jassert(spec.sampleRate > 0 && spec.numChannels > 0 && spec.numChannels <= 2);
    sampleRate = spec.sampleRate;
    envelopeFilter.prepare(spec.sampleRate);
    update();
    reset();
  }

  void reset() {
    envelopeFilter.reset();
    lastGain = {};
  }

  // The compressed sample; records its gain for `channel` (0 or 1).
  SampleType processSample(int channel, SampleType x) {
    const SampleType envelope = envelopeFilter.processSample(channel, x);
    // At ratio 1 the exponent is 0 and the power is 1 for any envelope.
    const SampleType exponent = ratioInverse - static_cast<SampleType>(1);
    const SampleType gain = envelope < thresholdGain || exponent == static_cast<SampleType>(0)
                                ? static_cast<SampleType>(1)
                                : power(envelope * thresholdGainInverse, exponent);
    lastGain[static_cast<size_t>(channel)] = gain;
    return x * gain;
  }

  // At ratio 1 every gain is exactly 1 and the output is the input.
  bool isTransparent() const { return ratioInverse - static_cast<SampleType>(1) == static_cast<SampleType>(0); }

  // What processSample would do at ratio 1 over n samples of `channel`,
  // whose output is the input itself: the follower advances and the gain
  // recorded is 1.
  void advanceTransparent(int channel, const SampleType* x, int n) {
    jassert(isTransparent());
    if (n <= 0) return;
    envelopeFilter.advance(channel, x, n);
    lastGain[static_cast<size_t>(channel)] = static_cast<SampleType>(1);
  }

  // The gain (0 to 1) of the channel compressed harder; 0 after reset until
  // both channels have run.
  SampleType getGainReduction() const { return std::min(lastGain[0], lastGain[1]); }

  SampleType getThresholdGain() const { return thresholdGain; }
  SampleType getRatioInverse() const { return ratioInverse; }

 private:
  // over^exponent for an over of at least 1: in float through the fast
  // decibel conversions (within 1e-6 of the library's pow, FastDecibels.h),
  // in double with the library.
  static SampleType power(SampleType over, SampleType exponent) {
    if constexpr (std::is_same_v<SampleType, float>)
      return FastDecibels::decibelsToGain(exponent * FastDecibels::magnitudeToDecibels(over));
    else
      return std::pow(over, exponent);
  }

  void update() {
    thresholdGain = thresholddB > static_cast<SampleType>(-200)
                        ? std::pow(static_cast<SampleType>(10), thresholddB / static_cast<SampleType>(20))
                        : static_cast<SampleType>(0);
    thresholdGainInverse = static_cast<SampleType>(1) / thresholdGain;
    ratioInverse = static_cast<SampleType>(1) / ratio;
    envelopeFilter.setAttackTime(attackTime);
    envelopeFilter.setReleaseTime(releaseTime);
  }

  SampleType thresholdGain = 1;
  SampleType thresholdGainInverse = 1;
  SampleType ratioInverse = 1;
  PeakFollower<SampleType> envelopeFilter;
  double sampleRate = 44100.0;
  SampleType thresholddB = 0;
  SampleType ratio = 1;
  SampleType attackTime = 1;
  SampleType releaseTime = 100;
  std::array<SampleType, 2> lastGain{};
};

extern template class Compressor<float>;
extern template class Compressor<double>;

}  // namespace juce::dsp::corvane
