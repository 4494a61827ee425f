#pragma once

#include <cstdint>
#include <memory>

#include "AudioDuration.h"
#include "AudioPacketDecoder.h"
#include "AudioInputWorker.h"

namespace amberlode {

// Decodes the ten-second listening excerpt that starts at a fifth of a track.
class AudioPreviewWorker : public AudioInputWorker {
 public:
  AudioPreviewWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate);

 protected:
  void run(const AudioInput& input) override;
  void OnOKSafe() override;

 private:
  int sampleRate;
  std::unique_ptr<AudioDuration> duration;
  std::unique_ptr<AudioPacketDecoder> decoder;
  int64_t startPts = 0;
  int64_t endPts = 0;
  int64_t actualStartPts = -1;
  int64_t actualLastPts = -1;
};

// getAudioPreview(input, sampleRate = 44100): resolves with the window's
// time stamps, the track's length and the excerpt's channels.
Napi::Value GetAudioPreviewAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
