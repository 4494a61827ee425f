#include "RubberbandStretchHandler.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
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
  float* out[2] = {receiveBuffers[0].data(), receiveBuffers[1].data()};
  if (spliceLeft > 0) {
    n = std::min(n, spliceLeft);
    for (int c = 0; c < 2; ++c) std::copy_n(spliceBuffers[c].begin() + spliceFrom, n, receiveBuffers[c].begin());
    spliceFrom += n;
    spliceLeft -= n;
    return n;
  }
  if (pendingShift != 0 && shiftAt >= 0) {
    if (outputOffset < shiftAt) {
      n = static_cast<int>(std::min<int64_t>(n, shiftAt - outputOffset));
    } else {
      if (!splice()) return 0;
      return fillReceiveBuffer(isLast);
    }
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
  if (pitch != enginePitch) {
    const double before = effectiveDelay();
    const int64_t held = heldInputFrames();
    engine()->setPitchScale(pitch);
    enginePitch = pitch;
    if (trackRunning) {
      // The move comes out where the map puts the input the change applies to.
      if (pendingShift == 0) {
        shiftAt = trackOutputStart + static_cast<int64_t>(mapOutputFrames(std::max<int64_t>(0, inputFrames - held)));
      }
      pendingShift += std::llround(effectiveDelay() - before);
    }
  }
  engine()->setTimeRatio(stretch);
}

bool RubberbandStretchHandler::splice() {
  const int64_t room = static_cast<int64_t>(std::min(collectBuffers[0].size(), spliceBuffers[0].size()));
  const int64_t fade = std::max<int64_t>(1, sampleRate * 3 / 1000);
  const int64_t frames = std::min<int64_t>(std::abs(pendingShift), (room - fade) / 2);
  const int64_t fadeFrames = std::min(fade, frames);
  const int64_t wanted = frames + fadeFrames;
  // The splice is done: its frames go out before anything more is taken.
  const auto deliver = [this](int64_t length, int64_t shifted) {
    shiftTaken += shifted;
    holdDriftSteering();
    spliceFrom = 0;
    spliceLeft = static_cast<int32_t>(length);
    collected = 0;
    pendingShift = 0;
    shiftAt = -1;
    return true;
  };
  // The library makes more output only as what it has is taken, so the
  // frames around the splice are gathered as they come.
  const int ready = engine()->available();
  if (ready > 0 && collected < wanted) {
    float* into[2] = {collectBuffers[0].data() + collected, collectBuffers[1].data() + collected};
    collected += static_cast<int64_t>(
        engine()->retrieve(into, static_cast<size_t>(std::min<int64_t>(ready, wanted - collected))));
  }
  if (collected < wanted) {
    // Once the final input is in and the engine is empty, none will come:
    // what was gathered goes out as it is, and the track's end is cut or
    // padded to the map's end anyway.
    if (trackOutputEnd < 0 || ready > 0) return false;
    for (int c = 0; c < 2; ++c) std::copy_n(collectBuffers[c].begin(), collected, spliceBuffers[c].begin());
    return deliver(collected, 0);
  }
  int64_t length = 0;
  for (int c = 0; c < 2; ++c) {
    const float* x = collectBuffers[c].data();
    float* to = spliceBuffers[c].data();
    length = 0;
    if (pendingShift > 0) {
      // Skipped: fade from the frames that continue what was delivered into
      // the frames after the skip.
      for (int64_t i = 0; i < fadeFrames; ++i) {
        const float w = static_cast<float>((i + 0.5) / fadeFrames);
        to[length++] = x[i] * (1 - w) + x[frames + i] * w;
      }
    } else {
      // Repeated: the frames, then a fade from their continuation back into
      // their start, then the frames again and their continuation.
      for (int64_t i = 0; i < frames; ++i) to[length++] = x[i];
      for (int64_t i = 0; i < fadeFrames; ++i) {
        const float w = static_cast<float>((i + 0.5) / fadeFrames);
        to[length++] = x[frames + i] * (1 - w) + x[i] * w;
      }
      for (int64_t i = fadeFrames; i < wanted; ++i) to[length++] = x[i];
    }
  }
  return deliver(length, pendingShift > 0 ? frames : -frames);
}

// The library reports a start delay of its delay at pitch 1 over the pitch
// scale, right for a stretcher that starts at that pitch. A change of pitch
// in mid-stream moves its output by a different amount: measured on click
// tracks through the R3 real-time engine (changes between 0.75 and 1.33),
// the output then runs late by the distance between the delay at the new
// pitch and the delay at pitch 1, on either side of 1, whichever way the
// pitch went: up from 1 by 1723 -> 2048 frames' distance, down by 2436's.
double RubberbandStretchHandler::effectiveDelay() const {
  const double delay = static_cast<double>(engine()->getStartDelay());
  return unitPitchDelay + std::abs(delay - unitPitchDelay);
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
  unitPitchDelay = startDelay;
  enginePitch = 1.0;
  trackRunning = false;
  pendingShift = 0;
  shiftTaken = 0;
  shiftAt = -1;
  spliceLeft = 0;
  spliceFrom = 0;
  collected = 0;
  for (auto* group : {spliceBuffers, collectBuffers}) {
    for (int c = 0; c < 2; ++c) group[c].assign(receiveBuffers[0].size(), 0.0f);
  }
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
  }
  // The consumer drops startDelay frames, and a host that places replies by
  // their offsets must find the track's first frame at the request's offset
  // too: the first reply starts startDelay frames before it, not the pad's
  // length, which differs from the delay at any pitch but 1.
  outputOffsetExpected = request.outputOffset - getLatency() * currentStretchRatio - startDelay;
  outputOffset = request.outputOffset - startDelay;
  trackOutputStart = static_cast<int64_t>(outputOffset) + startDelay;
  trackOutputEnd = -1;
  trackRunning = true;
  calibrationSum = 0.0;
  calibrationCount = 0;
  holdDriftSteering();
  flush(request, false);
}

// The library does not say how much input it holds. Its ratio changes were
// measured to take effect about three quarters of its start delay behind the
// input handed over (click tracks through the R3 real-time engine across
// ratio changes between 0.75 and 1.5): clicks then land within 2.5 ms of
// the map, against 6 ms with the whole delay and 20 ms with none.
int64_t RubberbandStretchHandler::heldInputFrames() {
  return engine() ? static_cast<int64_t>(effectiveDelay()) * 3 / 4 : 0;
}

double RubberbandStretchHandler::driftFrames() {
  // The output delivered stands for the input handed over less what the
  // library holds: its delay at pitch 1 in input frames, whatever the ratio,
  // and a stretch of output that depends on the pitch (measured on
  // stretchers started at the pitch: 1792 frames at pitch 1 for ratios
  // 0.8-1.25, 2153 at +3 semitones, 2180 at -3). That hold is read off the
  // output once it has settled after the start; after a pitch change in
  // mid-stream it moves by about 0.35 of the change in the delay's distance
  // from pitch 1's (fitted on streams with a new pitch of 0.9-1.1 every 8
  // beats: clicks then stay within 4.5 ms of the map, where a reading taken
  // afresh after each change wandered off by 10 ms within minutes), and for
  // half a second after a change nothing is steered. The splices of pitch
  // changes are the delay moving, not drift.
  const int64_t behind = std::max<int64_t>(0, inputFrames - unitPitchDelay);
  const double raw = static_cast<double>(outputOffset - trackOutputStart + shiftTaken) - mapOutputFrames(behind) +
                     kHoldPerDelay * (effectiveDelay() - unitPitchDelay);
  if (outputOffset < steerFrom) return 0.0;
  if (calibrationCount < kCalibrationReadings) {
    calibrationSum += raw;
    if (++calibrationCount == kCalibrationReadings) driftReference = calibrationSum / kCalibrationReadings;
    return 0.0;
  }
  return raw - driftReference;
}

void RubberbandStretchHandler::holdDriftSteering() {
  // Half a second for the library's buffers to settle.
  steerFrom = outputOffset + sampleRate / 2;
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
