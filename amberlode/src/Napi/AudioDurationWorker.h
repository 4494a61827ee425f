#pragma once

#include "AudioDuration.h"
#include "AudioInputWorker.h"

namespace amberlode {

class AudioDurationWorker : public EngineWorker<AudioDuration> {
 public:
  AudioDurationWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred);

 protected:
  void OnOKSafe() override;
};

// The "codec" object of getAudioDuration: the ten codec facts in their order.
Napi::Object codecInfoObject(Napi::Env env, const AudioDuration::CodecInfo& codec);

// getAudioDuration(input): resolves with the duration and codec facts.
Napi::Value GetAudioDurationAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
