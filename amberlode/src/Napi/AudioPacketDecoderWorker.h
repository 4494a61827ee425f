#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AudioPacketDecoder.h"
#include "AudioInputWorker.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// Decodes the audio packets of a pts range of a file or buffer.
class AudioPacketDecoderWorker : public AudioInputWorker {
 public:
  AudioPacketDecoderWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate,
                           int64_t startPts, int64_t endPts);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  int64_t startPts;
  int64_t endPts;
  std::unique_ptr<AudioPacketDecoder> decoder;
};

// Decodes a run of a file's frame index, taking the index from the
// information cache or building and caching it.
class AudioChunkDecoderWorker : public mixloom::SafeAsyncWorker {
 public:
  AudioChunkDecoderWorker(Napi::Env env, std::string filePath, int32_t startFrameIdx, int32_t frameCount,
                          int32_t sampleRate, Napi::Promise::Deferred deferred);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  std::string filePath;
  int32_t startFrameIdx;
  int32_t frameCount;
  int32_t sampleRate;
  Napi::Promise::Deferred deferred;
  std::unique_ptr<AudioPacketDecoder> decoder;
};

// decodePacketAudioData(input, startPts, endPts, sampleRate = 44100):
// resolves with {sampleRate, channels, data}.
Napi::Value DecodePacketAudioDataAsync(const Napi::CallbackInfo& info);

// decodeChunkAudioData(filePath, startFrameIdx, frameCount, sampleRate):
// resolves with {sampleRate, channels, samples, actualStartPts,
// actualLastPts, data}.
Napi::Value DecodeChunkAudioDataAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
