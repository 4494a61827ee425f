#pragma once

#include <cstdint>
#include <vector>

#include "Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

// Decodes and writes the whole WAV file on the worker-pool thread; the
// completion step only hands the finished bytes over.
class AudioConvertToWavWorker : public EngineWorker<AmberlodeWav, int> {
 public:
  AudioConvertToWavWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  std::vector<uint8_t> file;
  bool built = false;
};

// convertToWav(input, sampleRate = 44100): resolves with an ArrayBuffer
// holding a 16-bit stereo PCM WAV file at sampleRate.
Napi::Value ConvertToWavAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
