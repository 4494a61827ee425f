#pragma once

#include <memory>

#include "AudioInformation.h"
#include "AudioInputWorker.h"

namespace amberlode {

// Builds the frame index of an input; a file's index also goes into the
// information cache, replacing an older one of the same path and rate.
class AudioInformationWorker : public AudioInputWorker {
 public:
  AudioInformationWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  std::shared_ptr<AudioInformation> info;  // shared with the cache
};

// getAudioInformation(input, sampleRate = 44100): resolves with the totals,
// the codec facts and one object per decoded frame.
Napi::Value GetAudioInformationAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
