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

int RubberbandStretchHandler::fillReceiveBuffer(bool) {
  if (engine() == nullptr) return 0;
  int n = engine()->available();
  if (n <= 0) return 0;
  n = std::min({n, samplesRequired, static_cast<int>(receiveBuffers[0].size())});
  float* out[2] = {receiveBuffers[0].data(), receiveBuffers[1].data()};
  return static_cast<int>(engine()->retrieve(out, static_cast<size_t>(n)));
}

int RubberbandStretchHandler::fillSendBuffer(const float* const* channels, unsigned count, bool isFinal) {
  if (engine() == nullptr) return 0;
  engine()->process(channels, count, isFinal);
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
  const int32_t pad = preferredStartPad;
  if (pad > 0) {
    applyStretchMapSpan(request.outputOffset, pad);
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
  flush(request, false);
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
