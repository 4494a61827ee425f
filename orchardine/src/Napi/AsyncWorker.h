#pragma once
// The promise worker of every library operation, on the shared worker base:
// it owns one promise, runs Execute() on the host's worker pool and settles
// the promise on the JavaScript thread with the addon's coded rejections,
// then deletes itself. An attached circuit breaker may
// refuse the call before anything runs; an optional time-out rejects the
// promise when it fires, while the work step it cut short runs to its end
// on the pool and is then freed. Everything but Execute() runs on the
// JavaScript thread.
//
// A worker belongs to the environment that made it: once that environment
// has ended (a worker thread terminated or exiting mid-call), its complete
// step settles nothing and tells no breaker, and only frees the worker.
#include "CircuitBreaker.h"
#include "Environment.h"
#include "ErrorInfo.h"

#include "SafeAsyncWorker.h"

#include <napi.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orchardine {

class AsyncWorker : public mixloom::SafeAsyncWorker, public ErrorSink {
 public:
  // Throws when Orchardine was not loaded in env, or env has ended.
  AsyncWorker(napi_env env, std::string name);
  ~AsyncWorker() override;
  AsyncWorker(const AsyncWorker&) = delete;
  AsyncWorker& operator=(const AsyncWorker&) = delete;

  // Both hand the worker over: it deletes itself once the promise is settled.
  napi_value Queue();
  napi_value QueueWithTimeout(int64_t timeoutMs);

  void SetError(int32_t code, const std::string& message, const std::string& details) override;
  void Cancel();

  // Set by the creator before queuing.
  std::shared_ptr<CircuitBreaker> breaker;

 protected:
  virtual Napi::Value GetResult() = 0;
  virtual void OnError(const ErrorInfo&) {}
  virtual void OnOK() {}

  // The process's holder; Execute() uses it with libraryMutex held.
  LibraryManager& holder() { return shared->holder; }

  napi_env env;

 private:
  void OnExecute() final;
  void OnOKSafe() final;
  void OnErrorSafe(const Napi::Error& error) final;
  void settleSkipped() final;
  static void onTimeout(uv_timer_t* handle);
  void settleTimedOut();
  void reject(const ErrorInfo& error);
  void resolve(napi_value value);
  void stopTimer();
  napi_value releaseWithRejection(const ErrorInfo& error);

  std::string name;
  std::optional<ErrorInfo> error;
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timedOut{false};
  bool settled = false;  // by the time-out; JavaScript thread only
  std::mutex errorMutex;
  uv_timer_t* timeoutTimer = nullptr;
  int64_t timeoutMs = 0;
  std::chrono::steady_clock::time_point startTime;
  // Keeps the holder and the breakers for as long as the work may use them.
  std::shared_ptr<SharedLibraryState> shared;
};

// The rejection value of the addon: an Error whose message carries the
// details, with `code` and `errorCode` set.
napi_value makeJsError(napi_env env, const ErrorInfo& error);

// A promise already rejected with makeJsError(error).
napi_value rejectedPromise(napi_env env, const ErrorInfo& error);

}  // namespace orchardine
