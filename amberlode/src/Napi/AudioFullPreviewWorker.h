#pragma once

#include <cstdint>

#include "Amberlode.h"
#include "AudioInputWorker.h"

namespace amberlode {

// Engine parameters: output rate in Hz, start PTS in audio stream time-base
// units (AV_NOPTS_VALUE: none).
class AudioFullPreviewWorker : public EngineWorker<Amberlode, int, int64_t> {
 public:
  AudioFullPreviewWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate,
                         int64_t startPts);

 protected:
  void OnOKSafe() override;
};

// getFullAudioPreview(input, sampleRate = 44100, startPts): decodes like
// decodeAudioData and adds sampleCountAtPTS, the output samples per channel
// before the first frame at or after startPts (-1 when none reaches it).
Napi::Value GetFullAudioPreviewAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
