#include "LatencyCompensator.h"

#include <algorithm>

#include "LogStatement.h"

void LatencyCompensator::initializeProcessBlock(const std::map<size_t, std::int32_t>& latencies) {
  const std::int32_t previous = totalLatency;
  totalLatency = 0;

  // A lane that was delayed and is now the master (or left the round some
  // other way) loses its delay: the master must never be delayed by a ring
  // left from before. The others keep their rings and only move their read
  // position below, so they stay aligned without a reset.
  for (auto it = delays.begin(); it != delays.end();) {
    if (latencies.count(it->first) == 0) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO,
                  "Removed latency compensation delay of lane " + juce::String(static_cast<juce::uint64>(it->first)));
      it = delays.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [lane, latency] : latencies) {
    if (delays.count(lane) == 0) delays.emplace(lane, std::make_unique<SampleDelay>());
    totalLatency = std::max(totalLatency, latency);
  }

  const bool totalChanged = totalLatency != previous;
  if (totalChanged)
    MIXLOOM_LOG(mixloom::LogLevel::INFO, "Total latency has changed to " + juce::String(totalLatency));

  for (auto& [lane, delay] : delays) {
    if (totalChanged || delay->getMaxDelay() != totalLatency) {
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Changing latency compensation delay buffersize for lane " +
                                               juce::String(static_cast<juce::uint64>(lane)) + " to " +
                                               juce::String(totalLatency));
      delay->setMaxDelay(totalLatency);
    }
  }
  for (auto& [lane, delay] : delays) {
    const std::int32_t wanted = totalLatency - std::max<std::int32_t>(0, latencies.at(lane));
    if (wanted != delay->getDelay())
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Changing latency compensation delay for lane " +
                                               juce::String(static_cast<juce::uint64>(lane)) + " to " +
                                               juce::String(wanted));
    delay->setDelay(wanted);
  }
}

void LatencyCompensator::processLane(size_t lane, juce::AudioBuffer<float>& buffer) {
  const auto it = delays.find(lane);
  if (it == delays.end() || totalLatency == 0) return;
  if (it->second->getMaxDelay() != totalLatency) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Latency compensation sample delay for lane " +
                                              juce::String(static_cast<juce::uint64>(lane)) +
                                              " is incorrectly configured");
    return;
  }
  it->second->process(buffer);
}

void LatencyCompensator::clearDelayBuffers(size_t lane) {
  const auto it = delays.find(lane);
  if (it == delays.end()) return;
  // Restarting the ring at its own size silences it and keeps the delay.
  const std::int32_t delay = it->second->getDelay();
  it->second->setMaxDelay(it->second->getMaxDelay());
  it->second->setDelay(delay);
}

void LatencyCompensator::reset() {
  totalLatency = 0;
  delays.clear();
}
