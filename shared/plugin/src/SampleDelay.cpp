/*
 * Delays stereo blocks of blockSize samples through a ring buffer, and words the log line for a
 * refused latency. setMaxDelay sizes and silences the ring, setDelay sets how far reading trails
 * writing, process swaps a block for its delayed version, and push only records, so that the
 * history stays current without producing output. These methods share writePosition and take no
 * lock here, so calls must not overlap.
 */
#include "SampleDelay.h"

#include <algorithm>
#include <cmath>

#include "LogStatement.h"
#include "PluginCoreTexts.h"

namespace mixloom::plugin {

void logRefusedLatency(double claimed, const juce::String& whose, RateLimitedLogger& refusals) {
  // Converting a double beyond the 64-bit range is undefined, hence the clamp just inside it;
  // infinities and NaN are printed as they are.
  const auto shown = std::isfinite(claimed) ? juce::String(static_cast<juce::int64>(std::clamp(claimed, -9.0e18, 9.0e18)))
                                            : juce::String(claimed);
  refusals.writeToLog(LogLevel::ERROR, texts::latencyRefused + shown + texts::latencyRefusedClaimedBy + whose +
                                           texts::latencyRefusedOutside + juce::String(largestLatencySamples) +
                                           texts::latencyRefusedEnd);
}

}  // namespace mixloom::plugin

// Already the length that setMaxDelay(blockSize) asks for, so the ring is not allocated twice.
SampleDelay::SampleDelay() : buffer(2, 2 * blockSize) {
  buffer.clear();
  setMaxDelay(blockSize);
}

void SampleDelay::setMaxDelay(std::int32_t maxDelay) {
  // A refused size leaves the ring, its contents and the delay as they were.
  if (maxDelay > mixloom::plugin::largestLatencySamples) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::largestDelayRefused + juce::String(maxDelay) +
                                              mixloom::plugin::texts::largestDelayRefusedAbove +
                                              juce::String(mixloom::plugin::largestLatencySamples));
    return;
  }
  maxDelay = std::max<std::int32_t>(maxDelay, 0);
  // The extra block makes room for the incoming samples next to maxDelay older ones.
  const int length = maxDelay + blockSize;
  if (buffer.getNumChannels() != 2 || buffer.getNumSamples() != length) buffer.setSize(2, length);
  // Skips the wipe when the buffer is still marked as cleared. The history is lost on every
  // accepted call, even for an unchanged size.
  if (!buffer.hasBeenCleared()) buffer.clear();
  writePosition = 0;
  if (delay > maxDelay) delay = maxDelay;
}

void SampleDelay::setDelay(std::int32_t newDelay) {
  const std::int32_t largest = getMaxDelay();
  // Out-of-range values are refused rather than clamped, and the previous delay stays in force.
  if (newDelay < 0 || newDelay > largest) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::delaySizeInvalid + juce::String(newDelay) +
                                              mixloom::plugin::texts::delaySizeMaxDelay + juce::String(largest));
    return;
  }
  delay = newDelay;
}

bool SampleDelay::accepts(const juce::AudioBuffer<float>& block) const {
  if (block.getNumChannels() != 2 || block.getNumSamples() != blockSize) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::incorrectBufferSize + juce::String(block.getNumChannels()) +
                                              ":" + juce::String(block.getNumSamples()));
    return false;
  }
  if (delay > getMaxDelay()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::delayAboveMaxDelay + juce::String(delay) + ">" +
                                              juce::String(getMaxDelay()));
    return false;
  }
  return true;
}

namespace {

// The ring holds at least one block, so a block's run of it wraps at most once.
void copyIntoRing(float* ring, int length, int position, const float* from) {
  // With 100 samples left before the end and a longer block, 100 go there and the rest starts at
  // index 0; a block that fits makes the second copy empty.
  const int first = std::min(SampleDelay::blockSize, length - position);
  std::copy(from, from + first, ring + position);
  std::copy(from + first, from + SampleDelay::blockSize, ring);
}

void copyFromRing(const float* ring, int length, int position, float* to) {
  const int first = std::min(SampleDelay::blockSize, length - position);
  std::copy(ring + position, ring + position + first, to);
  std::copy(ring, ring + (SampleDelay::blockSize - first), to + first);
}

}  // namespace

void SampleDelay::process(juce::AudioBuffer<float>& block) {
  if (!accepts(block)) return;
  // The whole block goes in first: the oldest sample it reads back lies
  // `delay` before it, and the block overwrites only samples older than the
  // largest delay, so this is the sample-by-sample line in two copies.
  const int length = buffer.getNumSamples();
  // Adding length first keeps the operand from going negative: length 10000, writePosition 100 and
  // delay 300 give 9800. A delay of 0 reads back the block just written.
  const int readPosition = (length + writePosition - delay) % length;
  for (int channel = 0; channel < 2; ++channel) {
    copyIntoRing(buffer.getWritePointer(channel), length, writePosition, block.getReadPointer(channel));
    copyFromRing(buffer.getReadPointer(channel), length, readPosition, block.getWritePointer(channel));
  }
  // Advances once, after both channels have used the same position.
  writePosition = (writePosition + blockSize) % length;
}

// Moves writePosition just as process does, so a later process call finds these samples at their
// proper distance.
void SampleDelay::push(const juce::AudioBuffer<float>& block) {
  if (!accepts(block)) return;
  const int length = buffer.getNumSamples();
  for (int channel = 0; channel < 2; ++channel)
    copyIntoRing(buffer.getWritePointer(channel), length, writePosition, block.getReadPointer(channel));
  writePosition = (writePosition + blockSize) % length;
}
