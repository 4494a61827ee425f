#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../core/AudioEncoder.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// One encoder call (start, process, flush or close) run on the worker pool,
// and the process-wide registry of live encoders those calls address by id.
// Every operation on every encoder runs under one mutex, so calls never
// overlap; the host still waits for each promise before its next call on the
// same encoder, because nothing orders two queued calls.
class AudioEncoderWorker : public SafeAsyncWorker {
 public:
  enum class Operation { Start = 0, Process = 1, Flush = 2, Close = 3 };
  enum class Format : int32_t { FLAC = 0, MP3 = 1, AAC = 2, WAV = 3, OGG = 4 };

  // startEncoder(outputPath, options | sampleRate)
  static Napi::Value Start(const Napi::CallbackInfo& info);
  // processEncoder(encoderId, left, right)
  static Napi::Value Process(const Napi::CallbackInfo& info);
  // flushEncoder(encoderId)
  static Napi::Value Flush(const Napi::CallbackInfo& info);
  // closeEncoder(encoderId)
  static Napi::Value Close(const Napi::CallbackInfo& info);

  AudioEncoderWorker(Napi::Env env, Operation operation, uint32_t encoderId, Napi::Promise::Deferred deferred);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  static std::unordered_map<uint32_t, std::unique_ptr<AudioEncoder>> encoders_;
  static std::mutex encodersMutex_;
  static uint32_t nextEncoderId_;

  std::string outputPath;
  Operation operation;
  std::vector<std::vector<float>> block;
  EncoderOptions options;
  Format format = Format::WAV;
  uint32_t encoderId;
  Napi::Promise::Deferred deferred;
  Napi::Reference<Napi::ArrayBuffer> leftReference;
  Napi::Reference<Napi::ArrayBuffer> rightReference;
  const float* leftSamples = nullptr;
  const float* rightSamples = nullptr;
  size_t sampleCount = 0;
  std::string errorMessage;
  std::string resultPath;
  std::vector<uint8_t> resultBytes;

  // Worker-pool thread, registry mutex held. Throwing is the way to fail.
  void run();
  void runStart();
  AudioEncoder& find(const char* missingMessage);
  static uint32_t takeEncoderId();
  static Napi::Value queue(std::unique_ptr<AudioEncoderWorker> worker);
};

}  // namespace amberlode
