#pragma once
// Base of every promise worker of the addons. Execute runs off the
// JavaScript thread; OnOKSafe or OnErrorSafe then settles the promise on the
// JavaScript thread, and the worker deletes itself.
//
// Where Execute runs is the worker's run mode. By default it is the host's
// worker pool, whose few threads (four unless the host says otherwise) every
// addon and the host's own file work share. Work that may block for minutes
// (a network call bounded only by a service's time-outs) runs on a thread of
// its own instead, so that a few slow calls cannot stall every other pool
// user; its outcome comes back through a thread-safe function.
//
// The settle steps run only while the environment can settle (see
// environmentCanSettle): once its record has ended, or while a stopping
// worker thread can no longer run JavaScript, they are skipped and the
// promise stays unsettled, since nobody is left to see it.
//
// What the settle steps throw never escapes, and the rule is the same for
// every addon: a resolve that throws (a std::bad_alloc for a result's
// buffers, a failing Node-API call) rejects through OnErrorSafe with the
// exception's text, so the caller never waits for ever; a rejection that
// throws is dropped, the environment being past telling anyone. Each failure
// is first passed to the addon's log (logSettleFailures).
#include <napi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "EnvironmentRecord.h"

namespace mixloom {

class SafeAsyncWorker {
 public:
  enum class RunOn { WorkerPool, OwnThread };
  enum class SettleStep { Resolve, Reject };
  // What a settle step threw: a Node-API error, a standard exception, or
  // anything else (`what` is then empty).
  enum class FailureKind { NodeApi, Standard, Other };
  // Called on the JavaScript thread when OnOKSafe or OnErrorSafe threw,
  // before the rule above acts; what it throws is dropped.
  using SettleFailureLog = void (*)(SettleStep step, FailureKind kind, const std::string& what);
  // From the addon's Init: where the addon's failed settle steps are logged
  // (nowhere by default). Each addon binary keeps its own.
  static void logSettleFailures(SettleFailureLog log);

  virtual ~SafeAsyncWorker();
  SafeAsyncWorker(const SafeAsyncWorker&) = delete;
  SafeAsyncWorker& operator=(const SafeAsyncWorker&) = delete;

  // JavaScript thread. Hands the worker over: from here on it deletes
  // itself once its promise is settled or its environment has gone. When
  // Node-API refuses the work this throws a Napi::Error and the worker stays
  // the caller's.
  void Queue();

  // What Node-API refused when the work could not be handed over: the call
  // and its status.
  struct QueueRefusal {
    const char* call;
    napi_status status;
  };
  // As Queue, but a refusal is returned instead of thrown.
  std::optional<QueueRefusal> tryQueue();

  Napi::Env Env() const { return Napi::Env(env_); }

 protected:
  // JavaScript thread, in an environment the addon was initialised in
  // (throws a Napi::Error otherwise). `resourceName` names the work for the
  // host's async hooks.
  explicit SafeAsyncWorker(Napi::Env env, const char* resourceName = "generic", RunOn runOn = RunOn::WorkerPool);

  // Off the JavaScript thread; touches no JavaScript value. A standard
  // exception thrown here (or by OnExecute), or SetError, fails the work
  // with its text, and anything else with kUnknownExecuteFailure.
  virtual void Execute() = 0;
  // Off the JavaScript thread: the whole work step, by default Execute. An
  // addon that frames every work step the same way (a cancellation check,
  // its own failure records) does it here.
  virtual void OnExecute() { Execute(); }
  // JavaScript thread, inside a handle scope.
  virtual void OnOKSafe() = 0;
  virtual void OnErrorSafe(const Napi::Error& error) = 0;

  // Any thread while Execute runs, then the JavaScript thread.
  void SetError(const std::string& text) { error_ = text; }
  bool HasError() const { return !error_.empty(); }

  // The text of a failed resolve whose exception carried none.
  virtual const char* unknownFailureText() const { return "The result could not be built"; }
  // JavaScript thread: the promise is left unsettled because its
  // environment is going (or the call was refused); no Node-API here.
  virtual void settleSkipped() {}
  // JavaScript thread, before Queue: the call has thrown already, so its
  // work never runs and its promise, which the caller never sees, is never
  // settled; Queue then only frees the worker once the call has returned.
  virtual bool ArgumentsRefused() const { return false; }

  // From Execute: runs work so that nothing escapes. A std::exception fails
  // the work with its text, anything else with `unknownText`.
  void runGuarded(const std::function<void()>& work, const char* unknownText);

  bool environmentUsable() const;

  static constexpr const char* kUnknownExecuteFailure = "Unknown error occurred during execution.";

 private:
  static void executeStep(napi_env env, void* data);
  static void completeStep(napi_env env, napi_status status, void* data);
  static void handBack(napi_env env, napi_value, void* context, void* data);
  void runExecute();
  void complete(bool cancelled);
  void settle(SettleStep step, const std::function<void()>& body);
  void runOnOwnThread();

  napi_env env_;
  std::string resourceName_;
  RunOn runOn_;
  std::shared_ptr<SettleLine> line_;
  napi_async_work work_ = nullptr;
  napi_threadsafe_function completion_ = nullptr;
  std::string error_;
  bool refused_ = false;
};

}  // namespace mixloom
