#pragma once

#include <memory>
#include <string>

#include "AudioHash.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

class AudioHashWorker : public mixloom::SafeAsyncWorker {
 public:
  AudioHashWorker(Napi::Env env, std::string path, int sampleRate, Napi::Promise::Deferred deferred);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  std::string path;
  int sampleRate;
  Napi::Promise::Deferred deferred;
  std::unique_ptr<AudioHash> result;
};

// getAudioHash(filePath, sampleRate = 44100): resolves with {hash}, the
// SHA-256 of the decoded audio at that rate.
Napi::Value GetAudioHashAsync(const Napi::CallbackInfo& info);

}  // namespace amberlode
