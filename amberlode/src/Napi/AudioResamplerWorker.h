#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "AudioResampler.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

class AudioResamplerWorker : public mixloom::SafeAsyncWorker {
 public:
  AudioResamplerWorker(Napi::Env env, Napi::Promise::Deferred deferred, int fromSampleRate, int toSampleRate,
                       int toChannels);

  // JavaScript thread, before Queue(): keeps the array alive and notes
  // where its samples are; they are read on the worker thread.
  void addChannel(Napi::Float32Array channel);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  struct ChannelView {
    const float* samples;
    size_t length;
  };

  std::vector<Napi::Reference<Napi::Float32Array>> references;
  std::vector<ChannelView> views;
  Napi::Promise::Deferred deferred;
  int fromSampleRate;
  int toSampleRate;
  int toChannels;
  std::unique_ptr<AudioResampler> result;
};

// resampleAudio(channels, {fromSampleRate, toSampleRate, toChannels}):
// resolves with toChannels new Float32Arrays at toSampleRate.
Napi::Value ResampleAudioAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
