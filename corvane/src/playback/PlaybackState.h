#pragma once
// The states of one playback. Audio is played, and pushed blocks accepted,
// only while Playing.
#include <cstdint>

enum class PlaybackState : std::int32_t {
  Stopped = 0,
  Idle = 1,
  Restarting = 2,
  Starting = 3,
  Playing = 4,
  Error = 5,
  StoppedByDevice = 6,
};
