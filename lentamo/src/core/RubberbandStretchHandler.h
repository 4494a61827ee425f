#pragma once
// The stretch handler over RubberBand in real-time mode, one stretcher per
// track, two channels, never threaded.
#include <memory>

#include "BaseStretchHandler.h"

namespace RubberBand {
class RubberBandStretcher;
}

class RubberbandStretchHandler : public BaseStretchHandler {
 public:
  static constexpr uint32_t kDefaultOptions = 0x31212401;
  static constexpr uint32_t kRequiredOptions = 0x10001;

  explicit RubberbandStretchHandler(ReplyCallback callback);
  ~RubberbandStretchHandler() override;

  int fillReceiveBuffer(bool isLast) override;
  int fillSendBuffer(const float* const* channels, unsigned count, bool isFinal) override;
  int getLatency() override;
  void setPitchAndStretch(double pitch, double stretch) override;
  void reInitStretcher(int outputOffset) override;
  void preProcessStretcher(EventDataIn request) override;
  void correctDrift(EventDataIn request, int frames) override;
  int fillPreFillBuffer(const float* const* input, unsigned frames, float* const* output) override;
  unsigned getSamplesRequired() override;
  void dispose() override;

  // The options a rebuild at this output position would use.
  uint32_t optionsFor(int outputOffset) const;

 protected:
  int64_t heldInputFrames() override;

 private:
  RubberBand::RubberBandStretcher* engine() const;
  void release();

  // outputOffset of the output frame where the track's first input frame
  // lands (the consumer drops what comes before it).
  int64_t trackOutputStart = 0;
  // outputOffset where the track ends, once its final input is in; the
  // output is cut or padded with silence to end exactly there. -1: open.
  int64_t trackOutputEnd = -1;
};
