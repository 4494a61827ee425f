#pragma once
// The playheads of the latest blocks of a lane and the latency added so far
// along its chain, so that a stage behind latency-adding stages is given the
// position of the audio it actually receives.
//
// Per block, in this order: addPlayhead with the block's playhead; then each
// latency-adding stage asks getDelayed for its own playhead and afterwards
// calls accumulateLatency with its latency (samples). The owner may empty
// `history` and zero `accumulatedLatency` to start afresh.
//
// Threads: the lane's processing thread only. Only addPlayhead allocates.
#include <cstdint>
#include <deque>

#include "AudioPlayhead.h"

struct AudioPlayheadDelay {
  static constexpr std::int32_t blockSize = 2048;

  std::int32_t accumulatedLatency = 0;  // samples
  std::int32_t maxDelay = 441000;       // samples: 10 seconds at 44100 Hz
  std::deque<AudioPlayhead> history;    // newest (the current block) first

  // Puts the block's playhead in front, keeps at most maxDelay / 2048 + 2
  // entries and starts the block's latency at 0.
  void addPlayhead(const AudioPlayhead& playhead);
  // Adds a stage's latency; a sum outside 0..maxDelay is logged and kept.
  void accumulateLatency(std::int32_t latency);
  // The playhead of the audio delayed by accumulatedLatency samples, moved
  // between two blocks' playheads for a latency that is not a whole number of
  // blocks; the oldest entry for a latency beyond the history.
  AudioPlayhead getDelayed() const;
};
