/*
 * Feeds a track's audio to the stretch kit in blocks and queues the result until the caller
 * collects it. reInitStretcher has to come first, as it creates the kit and sizes the buffers;
 * preProcessStretcher then primes the kit and places the output start. After that fillSendBuffer
 * queues input, runBlock takes it through the kit into the output queues, and fillReceiveBuffer
 * empties those. pendingInputFrames and availableOutputFrames must keep step with the lengths of
 * the queues. The engine log is shared by all handlers in the process and guarded by one mutex.
 */
#include "ElastiqueStretchHandler.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>

#include "AddonFileLogger.h"
#include "LogClock.h"
#include "LogConsole.h"

using lentamo_kit::StretchKit;
using lentamo_kit::StretchKitVersion_t;

namespace {
// Counts fillSendBuffer calls over all handlers together, hence atomic; it only picks which calls
// log in detail.
std::atomic<int64_t> callCount{0};
// Held for the whole of logInternal, so it covers the two variables below, the log file and the
// order of the lines.
std::mutex logMutex;
bool logInitialized = false;
int logCounter = 0;

// Built at the first call rather than at program start, so it doesn't depend on the order in which
// static objects are set up.
mixloom::logging::TextFileLog& engineLogFile() {
  static mixloom::logging::TextFileLog file;
  return file;
}

// Joins the parts by stream output. A bool would come out as 1 or 0, which is why callers spell
// out "true" and "false" themselves.
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}
}  // namespace

// Off by default. The check sits in logInternal, so callers still pay for building their text
// while logging is off.
bool ElastiqueLogger::loggingEnabled = false;

void ElastiqueLogger::logInfo(const std::string& line) { logInternal("INFO: " + line); }
void ElastiqueLogger::logCritical(const std::string& line) { logInternal("CRITICAL: " + line); }
void ElastiqueLogger::logWarning(const std::string& line) { logInternal("WARNING: " + line); }
void ElastiqueLogger::logError(const std::string& line) { logInternal("ERROR: " + line); }

void ElastiqueLogger::logInternal(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!loggingEnabled) return;
  // The file is opened in truncate mode, so this may happen only once per process; a second
  // opening could wipe the lines already written. The first line is then numbered 1.
  if (!logInitialized) {
    engineLogFile().openOnce(Logger::getInstance().pathInLogFolder("Lentamo.log"),
                             mixloom::logging::TextFileLog::Mode::truncate);
    logInitialized = true;
    logCounter = 0;
  }
  ++logCounter;
  const std::string out = mixloom::logging::currentTimestampWithMillis(mixloom::logging::LogClockZone::local) +
                          " [" + std::to_string(logCounter) + "] " + line;
  engineLogFile().writeLine(out);
  mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, out);
}

ElastiqueStretchHandler::ElastiqueStretchHandler(ReplyCallback callback) : BaseStretchHandler(std::move(callback)) {
  // Goes with the empty correctDrift below: this handler applies no drift correction of its own.
  driftCorrection = false;
  inputBuffers.resize(channelCount);
  outputBuffers.resize(channelCount);
  for (auto& channel : inputBuffers) channel.reserve(1024);
  for (auto& channel : outputBuffers) channel.reserve(1024);
}

// Inside a destructor the call reaches this class's own dispose, so the kit is released here; the
// base class knows nothing of elastiqueHandle. After an earlier dispose the handle is null and
// nothing is destroyed twice.
ElastiqueStretchHandler::~ElastiqueStretchHandler() { dispose(); }

// stretcher is a second pointer to the same kit, so both are nulled together; otherwise the base
// class would keep a pointer to a destroyed instance.
void ElastiqueStretchHandler::destroyKit() {
  if (elastiqueHandle != nullptr) StretchKit::DestroyInstance(elastiqueHandle);
  elastiqueHandle = nullptr;
  stretcher = nullptr;
}

void ElastiqueStretchHandler::dispose() {
  BaseStretchHandler::dispose();
  destroyKit();
  for (auto& channel : inputBuffers) channel.clear();
  for (auto& channel : outputBuffers) channel.clear();
  // The counts are zeroed along with the queues. A count left above zero would make
  // fillReceiveBuffer copy from an empty queue.
  pendingInputFrames = 0;
  availableOutputFrames = 0;
  finalBlock = false;
}

// The kit's start delay is carried by preferredStartPad and startDelay instead, so the latency
// term in preProcessStretcher comes to zero.
int ElastiqueStretchHandler::getLatency() { return 0; }

// The block size fillSendBuffer works in, not the samplesRequired member, which holds the kit's
// own maximum and sizes the buffers.
unsigned ElastiqueStretchHandler::getSamplesRequired() { return kBlock; }

void ElastiqueStretchHandler::correctDrift(EventDataIn, int) {}

void ElastiqueStretchHandler::setPitchAndStretch(double pitch, double stretch) {
  if (elastiqueHandle == nullptr) return;
  float pitchValue = static_cast<float>(pitch);
  const float stretchValue = static_cast<float>(stretch);
  // Compared as floats, since that is what the kit was given; a double such as 1.1 would differ
  // from its stored float each time and force needless short blocks. Once finalBlock is set the
  // tail is left for fillSendBuffer to pad.
  if (pendingInputFrames > 0 && !finalBlock && (stretchValue != kitStretch || pitchValue != kitPitch)) {
    // The kit applies new ratios from the next frame it is handed; the
    // frames still queued here came at the old ones, so they go first, as a
    // short block.
    if (runBlock(pendingInputFrames, false)) {
      for (auto& queue : inputBuffers) queue.clear();
      pendingInputFrames = 0;
    }
  }
  kitStretch = stretchValue;
  // Stored before the kit call, so it holds the pitch asked for, which the next comparison needs.
  kitPitch = pitchValue;
  // The kit takes stretch first and pitch second, the reverse of this method's own parameters.
  elastiqueHandle->SetStretchPitchQFactor(stretchValue, pitchValue, true);
}

// Primes the kit at neutral ratios and returns how many output frames that already gave;
// preProcessStretcher subtracts them from the start delay. `out` must have room for those frames.
int ElastiqueStretchHandler::fillPreFillBuffer(const float* const* in, unsigned frames, float* const* out) {
  if (elastiqueHandle == nullptr) return 0;
  setPitchAndStretch(1.0, 1.0);
  const int processed = elastiqueHandle->PreFillData(in, static_cast<int>(frames), out);
  ElastiqueLogger::logInfo(text("PreFillData returned ", processed, " frames"));
  return processed;
}

// Replaces the kit and resets the offsets and ratios. The offset argument is ignored, as
// preProcessStretcher sets the offsets from the request. On a failure elastiqueHandle stays null,
// and the other methods test for that before they use the kit.
void ElastiqueStretchHandler::reInitStretcher(int) {
  ElastiqueLogger::logInfo("INIT Elastique - Starting initialization");
  stretcher = nullptr;
  destroyKit();
  if (samplesRequired <= 0 || sampleRate <= 0) return;
  // Only "eff" selects 1; "pro" and any other string give 0.
  const int version = elastiqueMode == "eff" ? 1 : 0;
  ElastiqueLogger::logInfo(text("Elastique mode: ", elastiqueMode, " (version=", version, ")"));
  const int status = StretchKit::CreateInstance(elastiqueHandle, channelCount, static_cast<float>(sampleRate),
                                                static_cast<StretchKitVersion_t>(version), 0.05);
  if (status != 0 || elastiqueHandle == nullptr) {
    ElastiqueLogger::logCritical(text("Failed to create ElastiquePro instance. Error: ", status));
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error,
                                       text("Failed to create ElastiquePro instance. Error: ", status));
    elastiqueHandle = nullptr;
    return;
  }
  stretcher = elastiqueHandle;
  ElastiqueLogger::logInfo("ElastiquePro instance created successfully");
  setPitchAndStretch(1.0, 1.0);
  startDelay = elastiqueHandle->GetNumOfInitialUnusedFrames();
  ElastiqueLogger::logInfo(text("Init: startDelay=", startDelay));
  preferredStartPad = elastiqueHandle->GetNumOfInitialUnusedFrames();
  // Must come before the sizes below, which are worked out from it. From here on the member holds
  // the kit's figure in place of the value checked at the top.
  samplesRequired = elastiqueHandle->GetMaxFramesNeeded();
  ElastiqueLogger::logInfo(text("Elastique requires max ", samplesRequired, " frames for processing"));
  try {
    allocateBuffers();
    inputBuffers.assign(channelCount, {});
    outputBuffers.assign(channelCount, {});
    // Room for twice the kit's largest need, so that appending seldom reallocates: a need of 3000
    // frames reserves 6000, one of 400 gets the floor of 1024.
    const size_t size = std::max<size_t>(1024, 2 * static_cast<size_t>(samplesRequired));
    ElastiqueLogger::logInfo(text("Setting buffer size to ", size, " samples"));
    for (auto& channel : inputBuffers) channel.reserve(size);
    for (auto& channel : outputBuffers) channel.reserve(size);
    const size_t cap = std::max<size_t>(kBlock, samplesRequired);
    for (auto& channel : collect) channel.assign(cap, 0.0f);
  } catch (const std::bad_alloc& error) {
    ElastiqueLogger::logCritical(text("Failed to allocate audio buffers: ", error.what()));
    // A kit without its buffers must not stay reachable, since runBlock would read and write
    // through them.
    destroyKit();
    return;
  }
  pendingInputFrames = 0;
  availableOutputFrames = 0;
  finalBlock = false;
  outputOffset = 0;
  outputOffsetExpected = 0.0;
  currentStretchRatio = 1.0;
  driftFactor = 1.0;
}

// Primes the kit with the audio just before the beat, or with silence, then works out how many
// output frames come ahead of the beat's first one and shifts both offsets back by that count.
void ElastiqueStretchHandler::preProcessStretcher(EventDataIn request) {
  preFramesNeeded = elastiqueHandle ? elastiqueHandle->GetPreFramesNeeded() : 0;
  ElastiqueLogger::logInfo(text("=== preProcessStretcher === beatNr=", request.beatNr,
                                " preFramesNeeded=", preFramesNeeded, " dataIn.length=", request.length,
                                " preRollSize=", request.preRollLeft.size(), " dataIn.outputOffset=",
                                request.outputOffset, " startDelay=", startDelay,
                                " preferredStartPad=", preferredStartPad));
  // Covers a missing kit too, as the count is then 0.
  if (preFramesNeeded <= 0) return;
  std::vector<float> left(preFramesNeeded, 0.0f);
  std::vector<float> right(preFramesNeeded, 0.0f);
  if (request.preRollLeft.empty()) {
    ElastiqueLogger::logInfo("PreFill: NO preRoll data, using zeros only (kNoOptimization mode)");
  } else {
    const size_t shorter = std::min(request.preRollLeft.size(), request.preRollRight.size());
    const size_t toCopy = std::min<size_t>(preFramesNeeded, shorter);
    // The pre-roll is set against the end of the buffer, so its last frame directly precedes the
    // beat. With 1500 frames needed and 1000 given, 500 zeros come first and the audio starts at
    // 500; of a longer pre-roll only the last 1500 are used.
    const size_t at = preFramesNeeded - toCopy;
    std::copy(request.preRollLeft.end() - toCopy, request.preRollLeft.end(), left.begin() + at);
    std::copy(request.preRollRight.begin() + (request.preRollRight.size() - toCopy), request.preRollRight.end(),
              right.begin() + at);
    ElastiqueLogger::logInfo(text("PreFill: using preRoll data, preRollToCopy=", toCopy,
                                  " preRollStartInBuffer=", at));
  }
  const float* in[2] = {left.data(), right.data()};
  float* out[2] = {receiveBuffers[0].data(), receiveBuffers[1].data()};
  const int processed = fillPreFillBuffer(in, static_cast<unsigned>(preFramesNeeded), out);
  // With a pad of 2000, 1500 frames fed and 500 already returned, start is 2000 - 500 + 1500 =
  // 3000. For a request at offset 0 both offsets then begin at -3000 and reach 0 as the beat's
  // first frame comes out.
  const int32_t start = preferredStartPad - processed + preFramesNeeded;
  outputOffsetExpected = request.outputOffset - getLatency() * currentStretchRatio - start;
  outputOffset = request.outputOffset - start;
  // The frames delivered before the beat's first one are exactly `start`:
  // the consumer drops startDelay frames and the end is cut at the same
  // distance past the expected position, so both must be this count.
  startDelay = start;
  ElastiqueLogger::logInfo(text("PreFill result: processedPreFillFrames=", processed, " outputStartOffset=", start,
                                " this->outputOffset=", outputOffset, " targetOutputOffset=", request.outputOffset,
                                " outputOffsetExpected=", outputOffsetExpected));
  applyStretchMapSpan(request.outputOffset, start);
}

// Takes the first `frames` queued input frames through the kit and appends the output to
// outputBuffers. Needs a live kit and at least that many samples in each input queue. The input is
// not removed: the caller does that, and only on true. False means the kit refused the input and
// no output was collected.
bool ElastiqueStretchHandler::runBlock(int frames, bool chatty) {
  const float* block[2] = {inputBuffers[0].data(), inputBuffers[1].data()};
  int status = elastiqueHandle->ProcessData(block, frames);
  if (status != 0) {
    ElastiqueLogger::logCritical(text("ProcessData failed with error: ", status));
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error, text("Error processing data: ", status));
    return false;
  }
  int steps = elastiqueHandle->GetNumOfProcessCalls();
  // Bounds the loop below, whatever count the kit reports.
  if (steps > 1000) {
    ElastiqueLogger::logWarning(text("GetNumOfProcessCalls() returned ", steps, ", clamping to maximum ", 1000));
    steps = 1000;
  }
  if (chatty && steps > 0) ElastiqueLogger::logInfo(text("Number of process calls: ", steps));
  for (int i = 0; i < steps; ++i) {
    status = elastiqueHandle->ProcessData();
    if (status != 0) {
      ElastiqueLogger::logError(text("Process step ", i, " failed with error: ", status));
      ElastiqueLogger::logWarning("Breaking process loop due to ProcessData() error");
      // A failed step ends the stepping but not the block: the output made so far is still
      // collected and the method returns true, so the caller drops the input.
      break;
    }
  }
  const size_t cap = std::max<size_t>(kBlock, samplesRequired);
  for (auto& channel : collect) {
    if (channel.size() < cap) channel.resize(cap);
    // Cleared each time, so no samples of an earlier block can be left in the buffer.
    std::fill(channel.begin(), channel.begin() + cap, 0.0f);
  }
  float* out[2] = {collect[0].data(), collect[1].data()};
  int got = elastiqueHandle->GetProcessedData(out);
  if (chatty) ElastiqueLogger::logInfo(text("Got ", got, " output frames from Elastique"));
  if (got > 0) {
    if (static_cast<size_t>(got) > cap) {
      ElastiqueLogger::logWarning(text("Output frames (", got, ") exceed buffer size (", cap,
                                       "), clamping to buffer size"));
      got = static_cast<int>(cap);
    }
    for (int c = 0; c < channelCount; ++c) {
      outputBuffers[c].insert(outputBuffers[c].end(), collect[c].begin(), collect[c].begin() + got);
    }
    availableOutputFrames += got;
    if (chatty) ElastiqueLogger::logInfo(text("Total available output samples: ", availableOutputFrames));
  }
  return true;
}

// Queues `count` frames and runs as many whole blocks as the queue allows; the rest waits for the
// next call. With a kBlock of 512, 300 frames waiting and 900 arriving make two blocks and leave
// 176. Returns `count` on success, 0 without a kit or input pointers, and after a failed block the
// frames run before it.
int ElastiqueStretchHandler::fillSendBuffer(const float* const* channels, unsigned count, bool isFinal) {
  const int64_t call = ++callCount;
  // Detailed logging on calls 1, 101, 201 and so on, to keep the log short.
  const bool chatty = call % 100 == 1;
  if (chatty || isFinal) {
    ElastiqueLogger::logInfo(text("fillSendBuffer call #", call, " with ", count, " samples, final=",
                                  isFinal ? "true" : "false"));
  }
  if (elastiqueHandle == nullptr) {
    ElastiqueLogger::logCritical("elastiqueHandle is null!");
    return 0;
  }
  // Stays set until reInitStretcher or dispose, so a tail left by any later call is padded and run
  // as well.
  if (isFinal) finalBlock = true;
  if (channels == nullptr || channels[0] == nullptr || (channelCount >= 2 && channels[1] == nullptr)) {
    ElastiqueLogger::logCritical("Invalid input pointers");
    return 0;
  }
  for (int c = 0; c < channelCount; ++c) {
    std::vector<float>& queue = inputBuffers[c];
    if (queue.size() + count > queue.capacity()) queue.reserve(queue.size() + count + kBlock);
    queue.insert(queue.end(), channels[c], channels[c] + count);
  }
  pendingInputFrames += static_cast<int32_t>(count);
  int done = 0;
  for (;;) {
    bool padded = false;
    if (pendingInputFrames < kBlock) {
      // Short of a block, the frames stay queued unless this is the end of the track, where they
      // would otherwise never be heard.
      if (pendingInputFrames <= 0 || !finalBlock) return static_cast<int>(count);
      // Zeros fill the queues up to one block while pendingInputFrames keeps the true count: a
      // tail of 176 becomes 512 samples but still counts as 176.
      for (auto& queue : inputBuffers) queue.resize(kBlock, 0.0f);
      padded = true;
      if (chatty || isFinal) ElastiqueLogger::logInfo("Padding final block to 512 samples");
    }
    for (int c = 0; c < channelCount; ++c) {
      // runBlock reads kBlock samples from each queue by bare pointer, so a queue shorter than the
      // count claims must stop here.
      if (inputBuffers[c].size() < static_cast<size_t>(kBlock)) {
        ElastiqueLogger::logCritical(text("Buffer size mismatch for channel ", c, ": ", inputBuffers[c].size(),
                                          " < ", kBlock));
        return done;
      }
    }
    if (!runBlock(kBlock, chatty)) return done;
    // Counts real frames only; the padding must not enter the count, or it would fall below zero.
    const int used = std::min(pendingInputFrames, kBlock);
    for (auto& queue : inputBuffers) {
      queue.erase(queue.begin(), queue.begin() + (padded ? static_cast<long>(queue.size()) : kBlock));
    }
    pendingInputFrames -= used;
    done += used;
    logger << "Processed " << kBlock << " samples, remaining: " << pendingInputFrames << std::endl;
    if (finalBlock && pendingInputFrames == 0) return static_cast<int>(count);
  }
}

// Moves queued output into receiveBuffers and returns the number of frames, at most
// samplesRequired and the buffer's size, so a full queue takes several calls. outputOffset is read
// but not advanced here.
int ElastiqueStretchHandler::fillReceiveBuffer(bool isLast) {
  int n = std::min(samplesRequired, availableOutputFrames);
  n = std::min<int>(n, static_cast<int>(receiveBuffers[0].size()));
  if (n <= 0) return n;
  if (isLast) {
    // Rounded, not truncated: the track then ends on the frame its map gives.
    // Worked out in doubles, so an expectation run off to infinity by a wild
    // ratio overflows nothing; one that is not finite cuts nothing.
    const double limit = std::round(outputOffsetExpected) + startDelay - outputOffset;
    // The track has already reached its end, so whatever the kit still gave is dropped and the
    // queue reads as empty.
    if (limit <= 0) {
      for (auto& channel : outputBuffers) channel.clear();
      availableOutputFrames = 0;
      return 0;
    }
    // With an expectation of 1000.6, a startDelay of 300 and an outputOffset of 1200, limit is
    // 1001 + 300 - 1200 = 101, so at most 101 frames go out. The surplus stays queued; once the
    // caller has moved outputOffset on by 101, the next call finds a limit of 0 and clears it.
    if (limit < n) n = static_cast<int>(limit);
  }
  for (int c = 0; c < channelCount; ++c) {
    std::copy_n(outputBuffers[c].begin(), n, receiveBuffers[c].begin());
    outputBuffers[c].erase(outputBuffers[c].begin(), outputBuffers[c].begin() + n);
  }
  availableOutputFrames -= n;
  return n;
}
