#pragma once
// processPhrasesAsync and its worker: samples (mono, 22050 Hz) and beat
// times are checked and copied once on the JavaScript thread, the phrase analysis
// and its request run on a worker-pool thread under torchGlobalMutex, and
// the promise settles on the JavaScript thread, unless the environment has
// ended by then.
#include <napi.h>

#include <string>
#include <vector>

#include "SafeAsyncWorker.h"

namespace pulsewright {

class PhraseAnalyzeWorker : public mixloom::SafeAsyncWorker {
 public:
  PhraseAnalyzeWorker(std::vector<float> audioData, std::vector<float> beatTimes,
                      std::string modelPath, std::string apiUrl, Napi::Promise::Deferred deferred);
  ~PhraseAnalyzeWorker() override;

  void Execute() override;

 protected:
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;
  void settleSkipped() override;

 private:
  void resolve();

  std::vector<float> audioData;  // mono, 22050 Hz
  std::vector<float> beatTimes;  // seconds
  std::string modelPath;         // client TorchScript model
  std::string apiUrl;            // analysis endpoint
  Napi::Promise::Deferred deferred;
  std::vector<float> segments;
  std::vector<std::string> labels;
  double processTime = 0.0;  // ms
};

// processPhrasesAsync(samples: Float32Array, beatTimes: Float32Array,
// modelPath: string, apiUrl: string).
Napi::Value ProcessPhraseAsync(const Napi::CallbackInfo& info);

}  // namespace pulsewright
