#pragma once
// processAsync and its worker: the arguments are checked and the samples
// copied once on the JavaScript thread (the caller may reuse its array), the
// beat pipeline runs on a worker-pool thread under torchGlobalMutex, and the
// promise settles on the JavaScript thread, unless the environment has ended
// by then.
#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EnvironmentRecord.h"
#include "ProcessResult.h"

namespace pulsewright {

class ProcessWorker : public Napi::AsyncWorker {
 public:
  ProcessWorker(Napi::Env env, std::vector<float> samples, std::string modelPath, int32_t numFolds,
                Napi::Promise::Deferred deferred, mixloom::EnvironmentEnded ended);
  ~ProcessWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void resolve();

  std::vector<float> audioData;  // mono, 44100 Hz; the pipeline takes it over
  std::string modelPath;         // template of the fold model paths
  int32_t numFolds;
  Napi::Promise::Deferred deferred;
  ProcessResult result;
  mixloom::EnvironmentEnded ended;
};

// processAsync(samples: Float32Array, modelPath: string, folds?: number).
Napi::Value ProcessAsync(const Napi::CallbackInfo& info);

}  // namespace pulsewright
