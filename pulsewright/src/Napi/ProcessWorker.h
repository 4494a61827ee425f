#pragma once
// processAsync and its worker: the arguments are checked on the JavaScript
// thread, which copies short inputs and holds a reference to long ones (read
// on the worker, see HeldSamples: the caller leaves such an array as it is
// until the promise settles), the beat pipeline runs on a worker-pool thread
// under torchGlobalMutex, and the promise settles on the JavaScript thread,
// unless the environment has ended by then.
#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ProcessResult.h"
#include "SafeAsyncWorker.h"
#include "SampleCopy.h"

namespace pulsewright {

class ProcessWorker : public mixloom::SafeAsyncWorker {
 public:
  ProcessWorker(Napi::Env env, HeldSamples samples, std::string modelPath, int32_t numFolds,
                Napi::Promise::Deferred deferred);
  ~ProcessWorker() override;

  void Execute() override;

 protected:
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;
  void settleSkipped() override;

 private:
  void resolve();

  HeldSamples audioData;  // mono, 44100 Hz; the pipeline takes the samples over
  std::string modelPath;         // template of the fold model paths
  int32_t numFolds;
  Napi::Promise::Deferred deferred;
  ProcessResult result;
};

// processAsync(samples: Float32Array, modelPath: string, folds?: number).
Napi::Value ProcessAsync(const Napi::CallbackInfo& info);

}  // namespace pulsewright
