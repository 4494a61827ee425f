#pragma once
// The engine-neutral core of one stretch instance: cuts each beat into
// engine-sized chunks, steers the ratios along the stretch map, drains the
// engine after every chunk and hands each block of output to the reply sink.
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StretchRecords.h"

// A small append-only text log; writes nothing unless enabled.
class FileLogger {
 public:
  FileLogger(const std::string& path, bool enable);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  template <typename T>
  FileLogger& operator<<(const T& value) {
    if (enabled) {
      std::lock_guard<std::mutex> lock(mutex);
      stream << value;
      stream.flush();
    }
    return *this;
  }
  FileLogger& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (enabled) {
      std::lock_guard<std::mutex> lock(mutex);
      stream << manipulator;
      stream.flush();
    }
    return *this;
  }
  bool isEnabled() const { return enabled; }

 private:
  std::ofstream stream;
  std::mutex mutex;
  bool enabled = false;
};

using ReplyCallback = std::function<void(EventDataOut)>;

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

 protected:
  void initializeMessage(EventDataIn request);
  void flush(EventDataIn request, bool isLast);
  void allocateBuffers();
  void applyStretchMapSpan(int32_t start, int32_t span);
  bool buffersReady() const;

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
  FileLogger logger;
  ReplyCallback replyCallback;
};
