#pragma once

#include <cstdint>

#include "AudioDuration.h"

namespace amberlode {

// Where the listening excerpt of a track lies: previewSeconds from
// previewStartPercent of its length, in the audio stream's time base.
struct PreviewWindow {
  int64_t startPts = 0;
  int64_t endPts = 0;
};

inline constexpr double previewStartPercent = 0.2;
inline constexpr double previewSeconds = 10.0;

// The window of a track as AudioDuration measured it. A length that only
// the container stated (microseconds) is first brought to the stream's time
// base, so the window never lands beyond the track for a unit mix-up.
PreviewWindow previewWindow(const AudioDuration& track);

}  // namespace amberlode
