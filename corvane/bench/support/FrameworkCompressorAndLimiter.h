#pragma once
// The peer of the lane's benchmarks: the framework's own dsp::Compressor
// (the first track compressor's settings at amount 0.5) followed by its
// dsp::Limiter (-0.2 dB ceiling, 275 ms release), on stereo 2048-sample
// blocks at 44100 Hz.
#include <juce_dsp/juce_dsp.h>

class FrameworkCompressorAndLimiter {
 public:
  FrameworkCompressorAndLimiter() {
    const juce::dsp::ProcessSpec spec{44100.0, 2048, 2};
    compressor.prepare(spec);
    limiter.prepare(spec);
    compressor.setThreshold(-16.0f);
    compressor.setRatio(2.5f);
    compressor.setAttack(20.0f);
    compressor.setRelease(40.0f);
    limiter.setThreshold(-0.2f);
    limiter.setRelease(275.0f);
  }

  void process(juce::AudioBuffer<float>& block) {
    juce::dsp::AudioBlock<float> audio(block);
    juce::dsp::ProcessContextReplacing<float> context(audio);
    compressor.process(context);
    limiter.process(context);
  }

 private:
  juce::dsp::Compressor<float> compressor;
  juce::dsp::Limiter<float> limiter;
};
