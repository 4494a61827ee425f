#pragma once
// A stereo delay line of a whole number of samples for blocks of exactly 2048
// samples: a bypassed plug-in delays its input by its own latency with one, and
// the engine lines lanes up with one per lane. The ring keeps its content
// between blocks; setMaxDelay restarts it silent, setDelay keeps it.
//
// Threads: the owner's processing thread. Only setMaxDelay allocates.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

#include "RateLimitedLogger.h"

namespace mixloom::plugin {

// The most latency, in samples, that a plug-in, the plug-in host or a whole
// lane may claim: 5 seconds at 44100 Hz, far beyond any real effect. A delay
// line never grows past it (1.8 MB of ring per lane), and one lane's claim
// can delay the others by no more.
inline constexpr std::int32_t largestLatencySamples = 5 * 44100;

// Logs, through `refusals` (one line a second), that `whose` claim of
// `claimed` samples is refused.
void logRefusedLatency(double claimed, const juce::String& whose, RateLimitedLogger& refusals);

// `claimed` (samples) when it lies within 0..largestLatencySamples; otherwise
// 0, with the refusal logged naming whose() claim it was. `refusals` belongs
// to the claimant and is used by one thread at a time.
template <typename Whose>
std::int32_t acceptedLatency(double claimed, RateLimitedLogger& refusals, Whose&& whose) {
  if (claimed >= 0.0 && claimed <= largestLatencySamples) return static_cast<std::int32_t>(claimed);
  logRefusedLatency(claimed, whose(), refusals);
  return 0;
}

}  // namespace mixloom::plugin

class SampleDelay {
 public:
  static constexpr int blockSize = 2048;

  // Delay 0; the largest delay is 2048.
  SampleDelay();

  // Makes maxDelay (samples, negative taken as 0) the largest delay, restarts
  // the ring silent and lowers the delay to it when it was larger. One above
  // largestLatencySamples is logged and refused: nothing changes.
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
