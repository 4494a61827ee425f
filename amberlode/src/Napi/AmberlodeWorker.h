#pragma once

#include <cstdint>

#include "Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

// Engine parameters: output rate in Hz, start PTS (AV_NOPTS_VALUE: none).
class AmberlodeWorker : public EngineWorker<Amberlode, int, int64_t> {
 public:
  AmberlodeWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void OnOKSafe() override;
};

// decodeAudioData(input, sampleRate = 44100): resolves with
// {sampleRate, channels, data: [ArrayBuffer of float32 per channel]}.
Napi::Value DecodeAudioDataAsync(const Napi::CallbackInfo& info);

// testDecode(): decodes "audio.aac" from the working directory on the
// calling thread and returns true; throws an Error when that fails.
Napi::Value TestDecode(const Napi::CallbackInfo& info);

}  // namespace amberlode
