#pragma once

#include <memory>

#include "../core/Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

class AudioConvertToWavWorker : public AudioInputWorker {
 public:
  AudioConvertToWavWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  std::unique_ptr<AmberlodeWav> result;
};

// convertToWav(input, sampleRate = 44100): resolves with an ArrayBuffer
// holding a 16-bit stereo PCM WAV file at sampleRate.
Napi::Value ConvertToWavAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
