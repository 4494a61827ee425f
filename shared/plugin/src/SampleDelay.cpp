#include "SampleDelay.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "LogStatement.h"
#include "PluginCoreTexts.h"
#include "RateLimitedLogger.h"

namespace mixloom::plugin {

std::int32_t acceptedLatency(double claimed, const juce::String& whose) {
  if (claimed >= 0.0 && claimed <= largestLatencySamples) return static_cast<std::int32_t>(claimed);
  // A claim is asked for at every block: one line a second tells it.
  static std::mutex lock;
  static RateLimitedLogger limiter(1.0);
  const auto shown = std::isfinite(claimed) ? juce::String(static_cast<juce::int64>(std::clamp(claimed, -9.0e18, 9.0e18)))
                                            : juce::String(claimed);
  const std::lock_guard guard(lock);
  limiter.writeToLog(LogLevel::ERROR, texts::latencyRefused + shown + texts::latencyRefusedClaimedBy + whose +
                                          texts::latencyRefusedOutside + juce::String(largestLatencySamples) +
                                          texts::latencyRefusedEnd);
  return 0;
}

}  // namespace mixloom::plugin

SampleDelay::SampleDelay() : buffer(2, 2 * blockSize) {
  buffer.clear();
  setMaxDelay(blockSize);
}

void SampleDelay::setMaxDelay(std::int32_t maxDelay) {
  if (maxDelay > mixloom::plugin::largestLatencySamples) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::largestDelayRefused + juce::String(maxDelay) +
                                              mixloom::plugin::texts::largestDelayRefusedAbove +
                                              juce::String(mixloom::plugin::largestLatencySamples));
    return;
  }
  maxDelay = std::max<std::int32_t>(maxDelay, 0);
  const int length = maxDelay + blockSize;
  if (buffer.getNumChannels() != 2 || buffer.getNumSamples() != length) buffer.setSize(2, length);
  if (!buffer.hasBeenCleared()) buffer.clear();
  writePosition = 0;
  if (delay > maxDelay) delay = maxDelay;
}

void SampleDelay::setDelay(std::int32_t newDelay) {
  const std::int32_t largest = getMaxDelay();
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

void SampleDelay::process(juce::AudioBuffer<float>& block) {
  if (!accepts(block)) return;
  const int length = buffer.getNumSamples();
  float* const ring[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
  float* const io[2] = {block.getWritePointer(0), block.getWritePointer(1)};
  for (int j = 0; j < blockSize; ++j) {
    const int readPosition = (length + writePosition - delay) % length;
    for (int channel = 0; channel < 2; ++channel) {
      ring[channel][writePosition] = io[channel][j];
      io[channel][j] = ring[channel][readPosition];
    }
    writePosition = (writePosition + 1) % length;
  }
}

void SampleDelay::push(const juce::AudioBuffer<float>& block) {
  if (!accepts(block)) return;
  const int length = buffer.getNumSamples();
  float* const ring[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
  const float* const input[2] = {block.getReadPointer(0), block.getReadPointer(1)};
  for (int j = 0; j < blockSize; ++j) {
    for (int channel = 0; channel < 2; ++channel) ring[channel][writePosition] = input[channel][j];
    writePosition = (writePosition + 1) % length;
  }
}
