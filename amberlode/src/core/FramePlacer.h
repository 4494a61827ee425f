#pragma once

#include <cstdint>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include "AudioInformation.h"

namespace amberlode {

// Places the frames a decoder gives after a seek at the entries of the frame
// index of the same input: by pts where the pts agrees with the index,
// otherwise as the entry after the last one placed, counting from the
// seek's entry. Used by one thread; the index must outlive the placer.
class FramePlacer {
 public:
  struct Place {
    int64_t entry;   // index entry; may lie past the last one at the end
    int64_t offset;  // source-rate samples of the entry before the frame's first
    bool byPts;      // the frame's own pts placed it
    bool guessed;    // it had a pts the index does not know, and was counted into place
  };

  // trustPts false places every frame by count (after a byte seek the
  // demuxer's time stamps start afresh). timeBase is the stream's, in which
  // the index and the frames give pts; sampleRate the decoder's.
  FramePlacer(const std::vector<AudioInformation::Frame>& frames, int64_t seekEntry, AVRational timeBase,
              int sampleRate, bool trustPts);

  // The place of the next decoded frame.
  Place place(const AVFrame* frame);

  // The pts to report for a frame placed at place: its own where it placed
  // the frame, else the index's for that entry.
  int64_t ptsOf(const AVFrame* frame, const Place& place) const;

 private:
  bool lookUp(const AVFrame* frame, int64_t expected, Place& found);

  const std::vector<AudioInformation::Frame>& frames;
  AVRational timeBase;
  int sampleRate;
  bool trustPts;
  int64_t next;
  // (pts, entry) of the entries with a pts, by pts; built on first need.
  std::vector<std::pair<int64_t, int64_t>> byPts;
};

}  // namespace amberlode
