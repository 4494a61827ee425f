#pragma once
// The stretch handler over RubberBand in real-time mode, one stretcher per
// track, two channels, never threaded.
#include <memory>
#include <vector>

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
  double driftFrames() override;

 private:
  RubberBand::RubberBandStretcher* engine() const;
  void release();

  // outputOffset of the output frame where the track's first input frame
  // lands (the consumer drops what comes before it).
  int64_t trackOutputStart = 0;
  // outputOffset where the track ends, once its final input is in; the
  // output is cut or padded with silence to end exactly there. -1: open.
  int64_t trackOutputEnd = -1;

  // The delay the library's output effectively runs behind by, in output
  // frames, at the pitch scale it was last given (see the .cpp).
  double effectiveDelay() const;
  // The start delay at pitch 1, read when the stretcher is built.
  int32_t unitPitchDelay = 0;
  // The pitch scale the stretcher was last given.
  double enginePitch = 1.0;
  // Whether the track's first real input is on its way: from then on a pitch
  // change moves the output, and that move is taken back.
  bool trackRunning = false;
  // Output frames to skip (positive) or to repeat (negative) once the output
  // reaches shiftAt, the outputOffset where the pitch change comes out.
  int64_t pendingShift = 0;
  int64_t shiftAt = -1;
  // Takes the pending shift out of the engine's output at shiftAt, joined by
  // 3-ms cross-fades so that no step is heard; false while the engine has
  // not yet made enough output for it.
  bool splice();
  // The engine's output gathered for a splice, and how much of it is in.
  std::vector<float> collectBuffers[2];
  int64_t collected = 0;
  // The output around a splice, delivered before anything more is retrieved.
  std::vector<float> spliceBuffers[2];
  int32_t spliceLeft = 0;
  int32_t spliceFrom = 0;
  // Output frames skipped (positive) or repeated (negative) by the splices so far.
  int64_t shiftTaken = 0;
  // The library's hold, read off the output after the start (see the .cpp):
  // readings from outputOffset steerFrom on, their sum and count. Steering
  // waits until steerFrom again after each pitch change.
  static constexpr int kCalibrationReadings = 4;
  static constexpr double kHoldPerDelay = 0.35;
  void holdDriftSteering();
  int64_t steerFrom = 0;
  double calibrationSum = 0.0;
  int calibrationCount = 0;
  double driftReference = 0.0;
};
