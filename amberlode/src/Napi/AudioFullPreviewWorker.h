#pragma once

#include <cstdint>
#include <memory>

#include "../core/Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

class AudioFullPreviewWorker : public AudioInputWorker {
 public:
  // startPts: audio stream time-base units, AV_NOPTS_VALUE for none.
  AudioFullPreviewWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate,
                         int64_t startPts);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  int64_t startPts;
  std::unique_ptr<Amberlode> result;
};

// getFullAudioPreview(input, sampleRate = 44100, startPts): decodes like
// decodeAudioData and adds sampleCountAtPTS, the output samples per channel
// before the first frame at or after startPts (-1 when none reaches it).
Napi::Value GetFullAudioPreviewAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
