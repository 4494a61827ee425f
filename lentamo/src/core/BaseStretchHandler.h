#pragma once
// The engine-neutral core of one stretch instance: cuts each beat into
// engine-sized chunks, steers the ratios along the stretch map, drains the
// engine after every chunk and hands each block of output to the reply sink.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StretchRecords.h"
#include "TextFileLog.h"

// The handler's own text log, "elastique.log" beside the addon's log file
// (none while the addon has no log folder); writes nothing unless enabled.
using FileLogger = mixloom::logging::TextFileLog;

using ReplyCallback = std::function<void(EventDataOut)>;

// Every stretch and pitch ratio reaching an engine lies in this range; the
// engines misbehave far outside it (crashes, heap damage, endless loops).
constexpr double kMinRatio = 0.25;
constexpr double kMaxRatio = 4.0;

// Clamps a ratio into [kMinRatio, kMaxRatio]; infinities go to the nearer
// end and a NaN, which has no side, counts as 1 (no change).
double boundRatio(double ratio);

// Replaces NaN and infinite samples by 0.
void zeroNonFinite(std::vector<float>& samples);

class BaseStretchHandler {
 public:
  explicit BaseStretchHandler(ReplyCallback callback);
  virtual ~BaseStretchHandler();
  BaseStretchHandler(const BaseStretchHandler&) = delete;
  BaseStretchHandler& operator=(const BaseStretchHandler&) = delete;

  // Worker thread only: does all the work of one request.
  void processRequest(EventDataIn request);

  virtual int fillReceiveBuffer(bool isLast) = 0;
  virtual int fillSendBuffer(const float* const* channels, unsigned count, bool isFinal) = 0;
  virtual int getLatency() = 0;
  virtual void setPitchAndStretch(double pitch, double stretch) = 0;
  virtual void reInitStretcher(int outputOffset) = 0;
  virtual void preProcessStretcher(EventDataIn request) = 0;
  virtual void correctDrift(EventDataIn request, int frames) = 0;
  virtual int fillPreFillBuffer(const float* const* input, unsigned frames, float* const* output) = 0;
  virtual unsigned getSamplesRequired();
  virtual void dispose();

  // Read by tests and by the concrete handlers.
  double getCurrentStretchRatio() const { return currentStretchRatio; }
  double getDriftFactor() const { return driftFactor; }
  int32_t getOutputOffset() const { return outputOffset; }
  double getOutputOffsetExpected() const { return outputOffsetExpected; }
  size_t workBufferSize() const { return sendBuffers[0].size(); }

  // The map's output time (seconds) of input time `inputTime` (seconds),
  // and back; identity with an empty map. Past either end the outer
  // entries' ratios continue.
  double mapOutputTime(double inputTime) const;
  double mapInputTime(double outputTime) const;

 protected:
  void initializeMessage(EventDataIn request);
  void flush(EventDataIn request, bool isLast);
  void allocateBuffers();
  void applyStretchMapSpan(int32_t start, int32_t span);
  // Sets the ratios the map gives the `frames` input frames that start
  // `fromFrame` frames into the track (blended where they cross an entry).
  void applyStretchMapAtInput(int64_t fromFrame, int64_t frames);
  // Hands the engine the ratios, bounded, the stretch after the drift
  // factor; keeps the stretch before it as currentStretchRatio.
  void setBoundedRatios(double pitch, double stretch);
  // Input frames the engine has been handed but not yet processed, so the
  // ratio set now applies that far behind the frames handed over.
  virtual int64_t heldInputFrames() { return 0; }
  // Output frames delivered beyond where the map puts the output so far
  // (negative: behind it); what the drift correction steers to zero.
  virtual double driftFrames();
  // The drift factor takes out 0.5 / kDriftSeconds of the drift each second
  // (and stays within half a percent of 1).
  static constexpr double kDriftSeconds = 2.5;
  // Output frames the map gives the first `frames` input frames of the
  // track, to the nearest frame.
  double mapOutputFrames(int64_t frames) const;
  // The closing reply of a request, without samples.
  void sendClosingReply(const EventDataIn& request);
  // A reply to `request` carrying the handler's current figures.
  EventDataOut audioReply(const EventDataIn& request, bool lastBlock, int32_t length);
  bool buffersReady() const;
  // Rebuilds the searches of the map; after every change of stretchMap.
  void indexMap();

  void* stretcher = nullptr;
  std::vector<StretchData> stretchMap;
  int32_t sampleRate = 44100;
  int32_t samplesRequired = 8192;
  std::vector<float> silenceBuffers[2];
  std::vector<float> receiveBuffers[2];
  std::vector<float> sendBuffers[2];
  int32_t startDelay = 0;
  int32_t preferredStartPad = 0;
  int32_t preFramesNeeded = 0;
  int32_t outputOffset = 0;
  double outputOffsetExpected = 0.0;
  double currentStretchRatio = 1.0;
  double driftFactor = 1.0;
  bool driftCorrection = true;
  float stretchSpeed = 0.0f;
  std::string elastiqueMode = "pro";
  // Input time (seconds) of the track's first frame, and input frames handed
  // to the engine since the rebuild: the input position the map is read at.
  double inputOrigin = 0.0;
  int64_t inputFrames = 0;
  // outputOffsetExpected when the track's first frame went in.
  double expectedOrigin = 0.0;
  // Output frames delivered since the drift was last judged; it is judged
  // over a quarter second of output (at least 1024 frames).
  int64_t framesSinceDrift = 0;
  FileLogger logger;
  ReplyCallback replyCallback;

 private:
  // Searches of the map by halves, so that a beat costs the same wherever
  // it lies in a long map. Entries without input duration (and, by output,
  // without output duration) are left out.
  struct MapIndex {
    std::vector<size_t> entries;      // map positions of the entries searched
    std::vector<double> runningStart; // the largest start up to each of them
    void build(const std::vector<StretchData>& map, bool byOutput);
    // The entry whose span holds `time`: the last one starting at or before
    // it, the first one before the map's start; null for none.
    const StretchData* find(const std::vector<StretchData>& map, double time, bool byOutput) const;
  };
  // The largest output end of an entry with input, up to each map position.
  std::vector<double> spanEnds;
  MapIndex byInput;
  MapIndex byOutputTime;
};
