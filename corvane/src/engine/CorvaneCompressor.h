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
#include <limits>
#include <type_traits>

#include "FastDecibels.h"
#include "PeakFollower.h"

namespace juce::dsp::corvane {

// data[i] times its gain from envelope[i] (1 below the threshold gain, else
// (envelope x inverse)^exponent), for n samples; wide vectors where the
// machine has them (WideVectors.h).
void applyFloatGains(float* data, const float* envelope, int n, float threshold, float inverse,
                     float exponent) noexcept;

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

  // What processSample would do at ratio 1 over n samples of both channels,
  // whose output is the input itself: the followers advance and the gains
  // recorded are 1.
  void advanceTransparent(const SampleType* left, const SampleType* right, int n) {
    jassert(isTransparent());
    if (n <= 0) return;
    envelopeFilter.advance(left, right, n);
    lastGain = {static_cast<SampleType>(1), static_cast<SampleType>(1)};
  }

  // advanceTransparent of `a` and of `b` over the same two channels, in one
  // pass with their followers side by side.
  static void advanceBothTransparent(Compressor& a, Compressor& b, const SampleType* left, const SampleType* right,
                                     int n) {
    jassert(a.isTransparent() && b.isTransparent());
    if (n <= 0) return;
    PeakFollower<SampleType>::advanceBoth(a.envelopeFilter, b.envelopeFilter, left, right, n);
    a.lastGain = b.lastGain = {static_cast<SampleType>(1), static_cast<SampleType>(1)};
  }

  // processSample over n samples of both channels, in place: the followers
  // first (into `envelopes`, 2 n of them), then the gains of the whole block
  // in one loop.
  void processBlock(SampleType* left, SampleType* right, int n, SampleType* envelopes) {
    if (n <= 0) return;
    envelopeFilter.run(left, right, n, envelopes, envelopes + n);
    const SampleType exponent = ratioInverse - static_cast<SampleType>(1);
    const SampleType threshold = thresholdGain, inverse = thresholdGainInverse;
    SampleType* channels[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
      SampleType* data = channels[c];
      const SampleType* envelope = envelopes + static_cast<size_t>(c) * static_cast<size_t>(n);
      if constexpr (std::is_same_v<SampleType, float>) {
        applyFloatGains(data, envelope, n, threshold, inverse, exponent);
      } else {
        for (int i = 0; i < n; ++i) data[i] = data[i] * gainFor(envelope[i], threshold, inverse, exponent);
      }
      const SampleType e = envelope[n - 1];
      lastGain[static_cast<size_t>(c)] = e < threshold || exponent == static_cast<SampleType>(0)
                                             ? static_cast<SampleType>(1)
                                             : power(e * inverse, exponent);
    }
  }

  // The gain of one envelope value, branch-free where it matters so that
  // loops over it vectorise.
  static SampleType gainFor(SampleType e, SampleType threshold, SampleType inverse, SampleType exponent) {
    const SampleType compressed = power(e * inverse, exponent);
    return e < threshold || exponent == static_cast<SampleType>(0) ? static_cast<SampleType>(1) : compressed;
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
  // An over beyond the float range (a threshold gain of 0) gives 0, as the
  // library's pow of infinity does.
  static SampleType power(SampleType over, SampleType exponent) {
    if constexpr (std::is_same_v<SampleType, float>) {
      const float gain = FastDecibels::decibelsToGain(exponent * FastDecibels::magnitudeToDecibels(over));
      return over <= std::numeric_limits<float>::max() ? gain : 0.0f;
    } else {
      return std::pow(over, exponent);
    }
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
