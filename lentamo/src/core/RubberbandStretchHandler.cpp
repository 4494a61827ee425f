#include "RubberbandStretchHandler.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <new>

using RubberBand::RubberBandStretcher;

RubberbandStretchHandler::RubberbandStretchHandler(ReplyCallback callback) : BaseStretchHandler(std::move(callback)) {}

RubberbandStretchHandler::~RubberbandStretchHandler() { release(); }

RubberBandStretcher* RubberbandStretchHandler::engine() const { return static_cast<RubberBandStretcher*>(stretcher); }

void RubberbandStretchHandler::release() {
  delete engine();
  stretcher = nullptr;
}

int RubberbandStretchHandler::fillReceiveBuffer(bool isLast) {
  if (engine() == nullptr) return 0;
  int n = std::min(samplesRequired, static_cast<int>(receiveBuffers[0].size()));
  if (trackOutputEnd >= 0) {
    // Past the track's end only the engine's tail of silence is left.
    const int64_t left = trackOutputEnd - outputOffset;
    if (left <= 0) return 0;
    n = static_cast<int>(std::min<int64_t>(n, left));
  }
  const int available = engine()->available();
  if (available <= 0) {
    // The engine has given all it will; a track that came out short is
    // made up with silence to its end.
    if (trackOutputEnd < 0 || !isLast || n <= 0) return 0;
    std::fill_n(receiveBuffers[0].begin(), n, 0.0f);
    std::fill_n(receiveBuffers[1].begin(), n, 0.0f);
    return n;
  }
  n = std::min(n, available);
  if (n <= 0) return 0;
  float* out[2] = {receiveBuffers[0].data(), receiveBuffers[1].data()};
  return static_cast<int>(engine()->retrieve(out, static_cast<size_t>(n)));
}

int RubberbandStretchHandler::fillSendBuffer(const float* const* channels, unsigned count, bool isFinal) {
  if (engine() == nullptr) return 0;
  engine()->process(channels, count, isFinal);
  // The track ends where the map puts the end of the input it was given.
  if (isFinal) trackOutputEnd = trackOutputStart + static_cast<int64_t>(mapOutputFrames(inputFrames));
  return static_cast<int>(count);
}

int RubberbandStretchHandler::getLatency() { return engine() ? static_cast<int>(engine()->getLatency()) : 0; }

void RubberbandStretchHandler::setPitchAndStretch(double pitch, double stretch) {
  if (engine() == nullptr) return;
  engine()->setPitchScale(pitch);
  engine()->setTimeRatio(stretch);
}

uint32_t RubberbandStretchHandler::optionsFor(int outputOffset) const {
  if (stretchMap.empty() || sampleRate <= 0) return kDefaultOptions;
  const int seconds = outputOffset / sampleRate;
  for (const StretchData& entry : stretchMap) {
    if (entry.outputTime > seconds) {
      return entry.repitchFlags != 0 ? (entry.repitchFlags | kRequiredOptions) : kDefaultOptions;
    }
  }
  return kDefaultOptions;
}

void RubberbandStretchHandler::reInitStretcher(int requestOffset) {
  logger << "INIT Rubberband" << std::endl;
  release();
  if (sampleRate <= 0) return;
  auto* created = new RubberBandStretcher(static_cast<size_t>(sampleRate), 2, optionsFor(requestOffset), 1.0, 1.0);
  stretcher = created;
  try {
    allocateBuffers();
  } catch (const std::bad_alloc& error) {
    logger << "CRITICAL: Failed to allocate audio buffers: " << error.what() << std::endl;
    release();
    return;
  }
  created->setMaxProcessSize(static_cast<size_t>(samplesRequired));
  created->reset();
  preferredStartPad = static_cast<int32_t>(created->getPreferredStartPad());
  startDelay = static_cast<int32_t>(created->getStartDelay());
  outputOffset = 0;
  outputOffsetExpected = 0.0;
  currentStretchRatio = 1.0;
  driftFactor = 1.0;
}

void RubberbandStretchHandler::preProcessStretcher(EventDataIn request) {
  if (preferredStartPad > 0) {
    applyStretchMapAtInput(0, 0);
    // The library's pad and delay depend on the pitch scale: read at the
    // pitch the track starts with, not at the 1.0 the stretcher was built with.
    preferredStartPad = static_cast<int32_t>(engine()->getPreferredStartPad());
    startDelay = static_cast<int32_t>(engine()->getStartDelay());
  }
  const int32_t pad = preferredStartPad;
  if (pad > 0) {
    // The pad never exceeds the silence buffers, whatever the engine asks.
    int32_t left = pad;
    while (left > 0) {
      const int32_t chunk = std::min<int32_t>(left, static_cast<int32_t>(silenceBuffers[0].size()));
      const float* silence[2] = {silenceBuffers[0].data(), silenceBuffers[1].data()};
      fillSendBuffer(silence, static_cast<unsigned>(chunk), false);
      left -= chunk;
    }
    preferredStartPad = 0;
    outputOffsetExpected = request.outputOffset - getLatency() * currentStretchRatio - pad;
    outputOffset = request.outputOffset - pad;
  }
  trackOutputStart = static_cast<int64_t>(outputOffset) + startDelay;
  trackOutputEnd = -1;
  flush(request, false);
}

// The library does not say how much input it holds. Its ratio changes were
// measured to take effect about three quarters of its start delay behind the
// input handed over (click tracks through the R3 real-time engine across
// ratio changes between 0.75 and 1.5): clicks then land within 2.5 ms of
// the map, against 6 ms with the whole delay and 20 ms with none.
int64_t RubberbandStretchHandler::heldInputFrames() {
  return engine() ? static_cast<int64_t>(engine()->getStartDelay()) * 3 / 4 : 0;
}

void RubberbandStretchHandler::correctDrift(EventDataIn, int) {}

int RubberbandStretchHandler::fillPreFillBuffer(const float* const*, unsigned, float* const*) { return 0; }

unsigned RubberbandStretchHandler::getSamplesRequired() {
  return engine() ? static_cast<unsigned>(engine()->getSamplesRequired()) : static_cast<unsigned>(samplesRequired);
}

void RubberbandStretchHandler::dispose() {
  release();
  BaseStretchHandler::dispose();
}
