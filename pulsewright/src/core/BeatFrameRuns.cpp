/*
 * Walks the flags once from left to right; a run still open at the last frame is closed with the
 * vector's size as its end.
 */
#include "BeatFrameRuns.h"

std::vector<std::pair<std::size_t, std::size_t>> beat_frame_runs(const std::vector<bool>& is_beat_frame) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const std::size_t frames = is_beat_frame.size();
  std::size_t t = 0;
  while (t < frames) {
    if (!is_beat_frame[t]) {
      ++t;
      continue;
    }
    const std::size_t first = t;
    while (t < frames && is_beat_frame[t]) ++t;
    runs.emplace_back(first, t);
  }
  return runs;
}
