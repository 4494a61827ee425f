#pragma once
// The stretch handler over Lentamo's own kit: fixed 512-frame input blocks,
// so input and output wait in queues of our own between the base's chunks
// and the kit's blocks.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "BaseStretchHandler.h"
#include "StretchKit.h"

// A process-wide diagnostic log of the engine, on standard output and in
// "Lentamo.log" beside the addon's log file (nowhere while the addon has no
// log folder); silent unless switched on, which nothing in the addon does.
class ElastiqueLogger {
 public:
  static void logInfo(const std::string& text);
  static void logCritical(const std::string& text);
  static void logWarning(const std::string& text);
  static void logError(const std::string& text);
  static bool loggingEnabled;

 private:
  static void logInternal(const std::string& text);
};

class ElastiqueStretchHandler : public BaseStretchHandler {
 public:
  static constexpr int kBlock = 512;

  explicit ElastiqueStretchHandler(ReplyCallback callback);
  ~ElastiqueStretchHandler() override;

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

  int32_t getPendingInputFrames() const { return pendingInputFrames; }
  int32_t getAvailableOutputFrames() const { return availableOutputFrames; }

 private:
  void destroyKit();
  // Hands the first `frames` queued frames to the kit as one block, runs its
  // steps and queues what it made; false when the kit refused the block.
  bool runBlock(int frames, bool chatty);

  lentamo_kit::StretchKit* elastiqueHandle = nullptr;
  int32_t channelCount = 2;
  std::vector<std::vector<float>> inputBuffers;
  int32_t pendingInputFrames = 0;
  bool finalBlock = false;
  std::vector<std::vector<float>> outputBuffers;
  int32_t availableOutputFrames = 0;
  std::vector<float> collect[2];
  float kitStretch = 1.0f;  // the ratios last given to the kit
  float kitPitch = 1.0f;
};
