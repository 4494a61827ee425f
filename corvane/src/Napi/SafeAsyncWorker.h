#pragma once
// Base of the addon's promise workers. Execute runs on the host's worker pool
// (a standard exception thrown there, or SetError, ends the work with its
// text); OnOKSafe and OnErrorSafe settle the promise on the JavaScript thread.
// They are skipped, and the promise stays unsettled, once the environment's
// clean-up hook has run or when the environment can no longer run
// JavaScript; whatever they throw is logged and dropped.
#include <napi.h>

#include <atomic>
#include <memory>

class SafeAsyncWorker : public Napi::AsyncWorker {
 public:
  // Throws Napi::Error when the addon was not initialised in env.
  explicit SafeAsyncWorker(Napi::Env env);

  void OnOK() final;
  void OnError(const Napi::Error& error) final;

  // Whether a promise may be settled in env now: not after the clean-up
  // hook has run, and only while the environment can still run JavaScript.
  // Also the rule of the promises that are settled by other means.
  static bool environmentCanSettle(napi_env env, const std::atomic<bool>& isShuttingDown);

 protected:
  virtual void OnOKSafe() = 0;
  virtual void OnErrorSafe(const Napi::Error& error) = 0;

 private:
  bool environmentUsable();

  std::shared_ptr<const std::atomic<bool>> isShuttingDown;
};
