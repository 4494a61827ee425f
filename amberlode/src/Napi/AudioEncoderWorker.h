#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AudioEncoder.h"
#include "EncoderRegistry.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// One encoder call (start, process, flush or close) run on the worker pool,
// on an encoder of the environment's registry. Calls on one encoder never
// overlap (the encoder's own lock); calls on different encoders run side by
// side. The host still waits for each promise before its next call on the
// same encoder, because nothing orders two queued calls.
class AudioEncoderWorker : public mixloom::SafeAsyncWorker {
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

  AudioEncoderWorker(Napi::Env env, Operation operation, std::shared_ptr<EncoderRegistry> registry,
                     uint32_t encoderId, Napi::Promise::Deferred deferred);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  std::string outputPath;
  Operation operation;
  std::shared_ptr<EncoderRegistry> registry;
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

  // Worker-pool thread. Throwing is the way to fail.
  void run();
  void runStart();
  std::shared_ptr<AudioEncoder> find(const char* missingMessage);
  static Napi::Value queue(std::unique_ptr<AudioEncoderWorker> worker);
  // JavaScript thread: a worker for an existing encoder's call.
  static Napi::Value queueCall(const Napi::CallbackInfo& info, Operation operation);
};

}  // namespace amberlode
