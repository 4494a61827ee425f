#pragma once
// Lines the lanes up: every lane but the master is delayed by the largest
// latency among the non-master lanes minus its own, so that all of them come
// out with the latency of the slowest one. The master lane is never delayed.
//
// Threads: the JavaScript thread only. Delays are allocated in
// initializeProcessBlock, never while processing.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <map>
#include <memory>

#include "SampleDelay.h"

class LatencyCompensator {
 public:
  // One round: the latency of every non-master lane (lane -> samples).
  void initializeProcessBlock(const std::map<size_t, std::int32_t>& latencies);
  // Delays one lane's processed block in place when it has a delay.
  void processLane(size_t lane, juce::AudioBuffer<float>& buffer);
  // Silences a lane's delay ring; its delay and size stay.
  void clearDelayBuffers(size_t lane);
  bool hasDelay(size_t lane) const { return delays.count(lane) != 0; }
  void reset();

  std::int32_t totalLatency = 0;
  std::map<size_t, std::unique_ptr<SampleDelay>> delays;
};
