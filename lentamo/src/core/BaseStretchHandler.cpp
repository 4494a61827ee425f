#include "BaseStretchHandler.h"

#include "AddonFileLogger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

double boundRatio(double ratio) {
  if (std::isnan(ratio)) return 1.0;
  return std::clamp(ratio, kMinRatio, kMaxRatio);
}

void zeroNonFinite(std::vector<float>& samples) {
  for (float& sample : samples) {
    if (!std::isfinite(sample)) sample = 0.0f;
  }
}

BaseStretchHandler::BaseStretchHandler(ReplyCallback callback)
    : logger(Logger::getInstance().pathInLogFolder("elastique.log"), false), replyCallback(std::move(callback)) {}

BaseStretchHandler::~BaseStretchHandler() = default;

unsigned BaseStretchHandler::getSamplesRequired() { return static_cast<unsigned>(samplesRequired); }

void BaseStretchHandler::dispose() {
  for (auto* group : {silenceBuffers, receiveBuffers, sendBuffers}) {
    group[0].clear();
    group[1].clear();
  }
  stretcher = nullptr;
}

bool BaseStretchHandler::buffersReady() const {
  for (const auto* group : {silenceBuffers, receiveBuffers, sendBuffers}) {
    if (group[0].empty() || group[1].empty()) return false;
  }
  return true;
}

void BaseStretchHandler::allocateBuffers() {
  auto clearAll = [this] {
    for (auto* group : {silenceBuffers, receiveBuffers, sendBuffers}) {
      group[0].clear();
      group[1].clear();
    }
  };
  clearAll();
  size_t size = 4 * static_cast<size_t>(std::max<int32_t>(2048, samplesRequired));
  if (samplesRequired > 16384) {
    logger << "WARNING: Requested buffer size " << size << " exceeds reasonable limit, capping to " << 65536
           << std::endl;
    size = 65536;
  }
  logger << "Allocating buffers with size: " << size << " floats (" << size / 262144 << " MB per buffer)"
         << std::endl;
  try {
    for (auto* group : {silenceBuffers, receiveBuffers, sendBuffers}) {
      group[0].assign(size, 0.0f);
      group[1].assign(size, 0.0f);
    }
  } catch (const std::bad_alloc& error) {
    logger << "CRITICAL: Failed to allocate audio buffers: " << error.what() << std::endl;
    clearAll();
    throw;
  }
  logger << "Successfully allocated all audio buffers" << std::endl;
}

void BaseStretchHandler::initializeMessage(EventDataIn request) {
  sampleRate = request.sampleRate;
  stretchMap = std::move(request.stretchMap);
  indexMap();
  if (!request.elastiqueMode.empty()) elastiqueMode = request.elastiqueMode;
}

void BaseStretchHandler::applyStretchMapSpan(int32_t start, int32_t span) {
  if (stretchMap.empty() || sampleRate <= 0) return;
  const double rate = sampleRate;
  const double begin = start / rate;
  const double end = (static_cast<double>(start) + span) / rate;
  // The first entry with input that ends at or after `end` in the output:
  // where the running largest end first reaches it.
  const auto at = std::lower_bound(spanEnds.begin(), spanEnds.end(), end,
                                   [](double value, double wanted) { return value < wanted; });
  if (at == spanEnds.end() || !(*at >= end)) return;
  const size_t found = static_cast<size_t>(at - spanEnds.begin());
  const StretchData& p = stretchMap[found];
  const StretchData& prev = stretchMap[found == 0 ? 0 : found - 1];
  double stretch = p.stretchRatio;
  double pitch = p.pitchRatio;
  if (p.outputTime > begin && span > 0) {
    // The weight is kept to [0, 1]: past the entry's start a gap in the map
    // would otherwise extrapolate to zero or negative ratios.
    const double w = std::clamp((p.outputTime - begin) / (span / rate), 0.0, 1.0);
    stretch = w * boundRatio(prev.stretchRatio) + (1 - w) * boundRatio(p.stretchRatio);
    pitch = w * boundRatio(prev.pitchRatio) + (1 - w) * boundRatio(p.pitchRatio);
  }
  setBoundedRatios(pitch, stretch);
}

void BaseStretchHandler::setBoundedRatios(double pitch, double stretch) {
  currentStretchRatio = boundRatio(stretch);
  stretch = currentStretchRatio;
  if (driftCorrection) stretch = boundRatio(stretch * driftFactor);
  setPitchAndStretch(boundRatio(pitch), stretch);
}

void BaseStretchHandler::MapIndex::build(const std::vector<StretchData>& map, bool byOutput) {
  entries.clear();
  runningStart.clear();
  double largest = -HUGE_VAL;
  for (size_t i = 0; i < map.size(); ++i) {
    const StretchData& entry = map[i];
    if (!(entry.duration > 0) || (byOutput && !(entry.outputDuration > 0))) continue;
    // A start that is not a number neither ends the search nor is found by it.
    largest = std::fmax(largest, byOutput ? entry.outputTime : entry.time);
    entries.push_back(i);
    runningStart.push_back(largest);
  }
}

const StretchData* BaseStretchHandler::MapIndex::find(const std::vector<StretchData>& map, double time,
                                                      bool byOutput) const {
  // The last entry starting at or before `time`, of those before the first
  // that starts after it; the first entry when there is none.
  if (entries.empty()) return nullptr;
  const auto startOf = [&](size_t k) { return byOutput ? map[entries[k]].outputTime : map[entries[k]].time; };
  if (std::isnan(time)) return &map[entries[0]];
  size_t k = static_cast<size_t>(std::upper_bound(runningStart.begin(), runningStart.end(), time) -
                                 runningStart.begin());
  while (k > 0 && !(startOf(k - 1) <= time)) --k;
  return &map[entries[k > 0 ? k - 1 : 0]];
}

void BaseStretchHandler::indexMap() {
  spanEnds.clear();
  double largest = -HUGE_VAL;
  for (const StretchData& entry : stretchMap) {
    if (entry.duration > 0) largest = std::fmax(largest, entry.outputTime + entry.outputDuration);
    spanEnds.push_back(largest);
  }
  byInput.build(stretchMap, false);
  byOutputTime.build(stretchMap, true);
}

double BaseStretchHandler::mapOutputTime(double inputTime) const {
  const StretchData* entry = byInput.find(stretchMap, inputTime, false);
  if (entry == nullptr) return inputTime;
  return entry->outputTime + (inputTime - entry->time) * (entry->outputDuration / entry->duration);
}

double BaseStretchHandler::mapInputTime(double outputTime) const {
  const StretchData* found = byOutputTime.find(stretchMap, outputTime, true);
  if (found == nullptr) return outputTime;
  return found->time + (outputTime - found->outputTime) * (found->duration / found->outputDuration);
}

double BaseStretchHandler::mapOutputFrames(int64_t frames) const {
  const double rate = sampleRate;
  const double span = (mapOutputTime(inputOrigin + frames / rate) - mapOutputTime(inputOrigin)) * rate;
  // A map with times that are not numbers counts as no stretch; one whose
  // output runs beyond what any bounded ratio makes is held to that.
  if (!std::isfinite(span)) return static_cast<double>(frames);
  return std::round(std::clamp(span, 0.0, kMaxRatio * static_cast<double>(frames)));
}

void BaseStretchHandler::applyStretchMapAtInput(int64_t fromFrame, int64_t frames) {
  if (stretchMap.empty() || sampleRate <= 0) return;
  const double rate = sampleRate;
  const double begin = inputOrigin + fromFrame / rate;
  const StretchData* entry = byInput.find(stretchMap, begin, false);
  if (entry == nullptr) return;
  double stretch = entry->stretchRatio;
  double pitch = entry->pitchRatio;
  // Frames that run into the next entry get its ratios, in proportion, so
  // the chunk as a whole comes out as long as the map makes it.
  if (frames > 0) {
    const double end = begin + frames / rate;
    const StretchData* next = byInput.find(stretchMap, end, false);
    if (next != nullptr && next != entry && next->time > begin) {
      const double w = std::clamp((next->time - begin) / (frames / rate), 0.0, 1.0);
      stretch = w * boundRatio(entry->stretchRatio) + (1 - w) * boundRatio(next->stretchRatio);
      pitch = w * boundRatio(entry->pitchRatio) + (1 - w) * boundRatio(next->pitchRatio);
    }
  }
  setBoundedRatios(pitch, stretch);
}

EventDataOut BaseStretchHandler::audioReply(const EventDataIn& request, bool lastBlock, int32_t length) {
  EventDataOut out;
  out.type = "audio-stretch-reply";
  out.instanceId = request.instanceId;
  out.workId = request.workId;
  out.workSequence = request.workSequence;
  out.beatNr = request.beatNr;
  out.lastBlock = lastBlock;
  out.outputOffset = outputOffset;
  out.stretchSpeed = stretchSpeed;
  out.latency = getLatency();
  out.startDelay = startDelay;
  out.length = length;
  return out;
}

void BaseStretchHandler::flush(EventDataIn request, bool isLast) {
  int n = fillReceiveBuffer(isLast);
  int last = 0;
  int64_t delivered = 0;
  while (n >= 1) {
    n = std::min<int>(n, static_cast<int>(receiveBuffers[0].size()));
    EventDataOut out = audioReply(request, isLast, n);
    for (int c = 0; c < 2; ++c) {
      std::vector<float>& target = c == 0 ? out.left : out.right;
      target.assign(receiveBuffers[c].begin(), receiveBuffers[c].begin() + n);
      for (float& sample : target) {
        if (sample > 1.0f) sample = 1.0f;
        else if (sample < -1.0f) sample = -1.0f;
      }
    }
    replyCallback(std::move(out));
    outputOffset += n;
    delivered += n;
    last = n;
    n = fillReceiveBuffer(isLast);
  }
  // The library hands out a hop or two per drain, so the drift is judged
  // every quarter second of output, not after a drain's large last block;
  // and it is steered out over seconds, not within the block, so that the
  // bumps a ratio change leaves in the reading (a millisecond or so) are not
  // taken for drift that must go at once.
  framesSinceDrift += delivered;
  if (last > 0 && framesSinceDrift > std::max<int64_t>(1024, sampleRate / 4)) {
    framesSinceDrift = 0;
    if (!driftCorrection) {
      driftFactor = 1.0;
    } else {
      const double drift = driftFrames() / sampleRate;
      if (std::isnan(drift)) {
        driftFactor = 1.0;
      } else {
        driftFactor = std::clamp(1 - 0.5 * drift / kDriftSeconds, 0.995, 1.005);
      }
    }
  }
  if (isLast) sendClosingReply(request);
}

double BaseStretchHandler::driftFrames() { return outputOffset - outputOffsetExpected; }

void BaseStretchHandler::sendClosingReply(const EventDataIn& request) { replyCallback(audioReply(request, true, 0)); }

void BaseStretchHandler::processRequest(EventDataIn request) {
  if (request.type == "initialize") {
    initializeMessage(request);
    EventDataOut out = audioReply(request, false, 0);
    out.type = "initialized";
    out.latency = 0;
    replyCallback(std::move(out));
    return;
  }
  if (request.type != "audio-stretch-request") return;

  // A NaN in the input would spread through the engine's windows into
  // thousands of output frames; a lone bad sample becomes silence instead.
  for (std::vector<float>* channel : {&request.left, &request.right, &request.preRollLeft, &request.preRollRight}) {
    zeroNonFinite(*channel);
  }
  if (request.isFirstBeat || stretcher == nullptr) {
    reInitStretcher(request.outputOffset);
    if (stretcher == nullptr || !buffersReady()) {
      logger << "CRITICAL: Buffer allocation failed during reInitStretcher, aborting processRequest" << std::endl;
      // The host waits for every request's closing reply, a failed one too.
      sendClosingReply(request);
      return;
    }
    inputOrigin = mapInputTime(static_cast<double>(request.outputOffset) / sampleRate);
    if (!std::isfinite(inputOrigin)) inputOrigin = 0.0;
    inputFrames = 0;
    framesSinceDrift = 0;
    preProcessStretcher(request);
    expectedOrigin = outputOffsetExpected;
  }
  const auto started = std::chrono::steady_clock::now();
  int64_t remaining = request.length;
  size_t consumed = 0;
  const size_t bufferFrames = sendBuffers[0].size();
  while (remaining > 0) {
    unsigned count = std::min({static_cast<unsigned>(std::min<int64_t>(remaining, UINT32_MAX)),
                               static_cast<unsigned>(std::max<int32_t>(samplesRequired, 0)), getSamplesRequired()});
    // Never more than a work buffer holds, whatever the engine asks for.
    count = std::min<unsigned>(count, static_cast<unsigned>(bufferFrames));
    // The ratio set now applies where the engine is, behind what it holds.
    applyStretchMapAtInput(inputFrames - heldInputFrames(), count);
    if (consumed + count > request.left.size() || consumed + count > request.right.size()) {
      const size_t leftRest = request.left.size() > consumed ? request.left.size() - consumed : 0;
      const size_t rightRest = request.right.size() > consumed ? request.right.size() - consumed : 0;
      count = static_cast<unsigned>(std::min(leftRest, rightRest));
      if (count == 0) break;
    }
    std::copy_n(request.left.begin() + consumed, count, sendBuffers[0].begin());
    std::copy_n(request.right.begin() + consumed, count, sendBuffers[1].begin());
    const float* channels[2] = {sendBuffers[0].data(), sendBuffers[1].data()};
    int taken = fillSendBuffer(channels, count, false);
    if (taken < 1) break;
    taken = std::min<int>(taken, static_cast<int>(count));
    // Where the map itself puts the input handed over so far, so that the
    // drift correction also sees a ratio change that took effect late.
    inputFrames += taken;
    outputOffsetExpected = expectedOrigin + mapOutputFrames(inputFrames);
    flush(request, false);
    remaining -= taken;
    consumed += taken;
  }
  if (request.isLastBeat) {
    const float* silence[2] = {silenceBuffers[0].data(), silenceBuffers[1].data()};
    const unsigned frames = std::min<unsigned>(static_cast<unsigned>(std::max<int32_t>(samplesRequired, 0)),
                                               static_cast<unsigned>(silenceBuffers[0].size()));
    fillSendBuffer(silence, frames, true);
    outputOffsetExpected += getLatency() * currentStretchRatio;
  }
  flush(request, true);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stretchSpeed = static_cast<float>((request.length / 44100.0) / elapsed);
  if (request.beatNr >= 0 && static_cast<size_t>(request.beatNr) < stretchMap.size()) {
    stretchSpeed = static_cast<float>(stretchMap[request.beatNr].outputDuration / elapsed);
  }
}
