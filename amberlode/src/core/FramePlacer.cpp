#include "FramePlacer.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace amberlode {

FramePlacer::FramePlacer(const std::vector<AudioInformation::Frame>& frames, int64_t seekEntry,
                         AVRational timeBase, int sampleRate, bool trustPts)
    : frames(frames), timeBase(timeBase), sampleRate(sampleRate), trustPts(trustPts), next(seekEntry) {}

FramePlacer::Place FramePlacer::place(const AVFrame* frame) {
  Place result{next, 0, false, false};
  if (trustPts && frame->pts != AV_NOPTS_VALUE) {
    const auto size = static_cast<int64_t>(frames.size());
    const bool expectedMatches = next < size && frames[static_cast<size_t>(next)].seekable &&
                                 frames[static_cast<size_t>(next)].pts == frame->pts;
    if (expectedMatches) {
      result.byPts = true;
    } else {
      result.guessed = !lookUp(frame, next, result);
    }
  }
  next = result.entry + 1;
  return result;
}

// The entry whose span (from its pts for its decoded samples) holds the
// frame's pts; of several entries with one pts, the expected one if it is
// among them, else the first. A pts before the index or in no entry's span
// finds nothing. A frame inside an entry's span lacks that entry's leading
// samples: counted from the samples it holds, since a coarse time base
// (Matroska's milliseconds) cannot say where within the entry it starts.
bool FramePlacer::lookUp(const AVFrame* frame, int64_t expected, Place& found) {
  const int64_t pts = frame->pts;
  if (sampleRate <= 0 || timeBase.num <= 0 || timeBase.den <= 0) return false;
  if (byPts.empty()) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].seekable) byPts.emplace_back(frames[i].pts, static_cast<int64_t>(i));
    }
    std::stable_sort(byPts.begin(), byPts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const auto after = std::upper_bound(byPts.begin(), byPts.end(), pts,
                                      [](int64_t value, const auto& element) { return value < element.first; });
  if (after == byPts.begin()) return false;
  const int64_t groupPts = std::prev(after)->first;
  const auto group = std::lower_bound(byPts.begin(), after, groupPts,
                                      [](const auto& element, int64_t value) { return element.first < value; });
  int64_t entry = group->second;
  for (auto it = group; it != after; ++it) {
    if (it->second == expected) entry = expected;
  }
  const AVRational samples{1, sampleRate};
  const int64_t span = av_rescale_q(frames[static_cast<size_t>(entry)].actualSamples, samples, timeBase);
  if (pts != groupPts && pts - groupPts >= span) return false;
  const int64_t missing = frames[static_cast<size_t>(entry)].actualSamples - frame->nb_samples;
  found = Place{entry, pts == groupPts ? 0 : std::max<int64_t>(missing, 0), true, false};
  return true;
}

int64_t FramePlacer::ptsOf(const AVFrame* frame, const Place& place) const {
  if (place.byPts || frames.empty()) return frame->pts;
  const auto last = static_cast<int64_t>(frames.size()) - 1;
  return frames[static_cast<size_t>(std::min(place.entry, last))].pts;
}

}  // namespace amberlode
