#pragma once

#include <memory>

#include "../core/Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

class AmberlodeWorker : public AudioInputWorker {
 public:
  AmberlodeWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  std::unique_ptr<Amberlode> result;
};

// decodeAudioData(input, sampleRate = 44100): resolves with
// {sampleRate, channels, data: [ArrayBuffer of float32 per channel]}.
Napi::Value DecodeAudioDataAsync(const Napi::CallbackInfo& info);

// testDecode(): decodes "audio.aac" from the working directory on the
// calling thread and returns true; throws an Error when that fails.
Napi::Value TestDecode(const Napi::CallbackInfo& info);

}  // namespace amberlode
