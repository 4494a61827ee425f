#pragma once
// A stereo delay line of a whole number of samples for blocks of exactly 2048
// samples: a bypassed plug-in delays its input by its own latency with one, and
// the engine lines lanes up with one per lane. The ring keeps its content
// between blocks; setMaxDelay restarts it silent, setDelay keeps it.
//
// Threads: the owner's processing thread. Only setMaxDelay allocates.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

class SampleDelay {
 public:
  static constexpr int blockSize = 2048;

  // Delay 0; the largest delay is 2048.
  SampleDelay();

  // Makes maxDelay (samples, negative taken as 0) the largest delay, restarts
  // the ring silent and lowers the delay to it when it was larger.
  void setMaxDelay(std::int32_t maxDelay);
  // Accepts 0 to the largest delay; any other value is logged and refused.
  void setDelay(std::int32_t delay);
  std::int32_t getDelay() const { return delay; }
  std::int32_t getMaxDelay() const { return buffer.getNumSamples() - blockSize; }

  // Replaces a stereo block of 2048 samples by its delayed version; any other
  // block is logged and left unchanged.
  void process(juce::AudioBuffer<float>& block);
  // Feeds the ring without producing output, while the owner makes its output
  // another way.
  void push(const juce::AudioBuffer<float>& block);

 private:
  bool accepts(const juce::AudioBuffer<float>& block) const;

  std::int32_t delay = 0;
  std::int32_t writePosition = 0;
  juce::AudioBuffer<float> buffer;
};
