/*
 * Places a track's excerpt on its stream's own pts scale; a time base that is zero or negative
 * leaves the window at 0 to 0.
 */
#include "AudioPreview.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace amberlode {

PreviewWindow previewWindow(const AudioDuration& track) {
  const AudioDuration::CodecInfo codec = track.getCodec();
  PreviewWindow window;
  if (codec.timeBaseNum <= 0 || codec.timeBaseDen <= 0) return window;
  const AVRational timeBase{codec.timeBaseNum, codec.timeBaseDen};
  int64_t total = track.getTotalPts();
  if (track.isTotalPtsInMicroseconds()) total = av_rescale_q(total, AV_TIME_BASE_Q, timeBase);
  // At a time base of 1/1000, a total of 100000 gives 20000 to 30000.
  window.startPts = static_cast<int64_t>(static_cast<double>(total) * previewStartPercent);
  window.endPts = window.startPts + static_cast<int64_t>(previewSeconds / av_q2d(timeBase));
  return window;
}

}  // namespace amberlode
