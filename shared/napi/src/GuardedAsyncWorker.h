#pragma once
// Base of the promise workers that run on the host's worker pool. Execute
// runs there; OnOKSafe and OnErrorSafe settle on the JavaScript thread, and
// only while the environment can settle (see environmentCanSettle): once its
// record has ended, or while a stopping worker thread can no longer run
// JavaScript, they are skipped and the promise stays unsettled, since nobody
// is left to see it. What the settling steps throw never escapes: each addon
// says in settleFailed what becomes of it.
#include <napi.h>

#include <functional>
#include <string>

#include "EnvironmentRecord.h"

namespace mixloom {

class GuardedAsyncWorker : public Napi::AsyncWorker {
 public:
  // JavaScript thread. `ended` is the flag of env's record.
  GuardedAsyncWorker(Napi::Env env, EnvironmentEnded ended, const char* resourceName = "generic");

 protected:
  void OnOK() final;
  void OnError(const Napi::Error& error) final;

  // JavaScript thread, inside a handle scope.
  virtual void OnOKSafe() = 0;
  virtual void OnErrorSafe(const Napi::Error& error) = 0;

  enum class SettleStep { Resolve, Reject };
  // JavaScript thread: OnOKSafe or OnErrorSafe threw; `what` is the
  // exception's text, empty for one that is not a std::exception. By
  // default a failed resolve rejects through OnErrorSafe with the text (or
  // unknownFailureText), and a failed rejection is dropped.
  virtual void settleFailed(SettleStep step, const std::string& what);
  // What was thrown, for settleFailed: a Node-API error, a standard
  // exception, or anything else.
  enum class FailureKind { NodeApi, Standard, Other };
  FailureKind settleFailureKind() const { return failureKind_; }
  // The text of a failed resolve whose exception carried none.
  virtual const char* unknownFailureText() const { return "The result could not be built"; }

  // Worker-pool thread, from Execute: runs work so that nothing escapes. A
  // std::exception fails the work with its text, anything else with
  // `unknownText`.
  void runGuarded(const std::function<void()>& work, const char* unknownText);

  bool environmentUsable() const;

 private:
  void settle(SettleStep step, const std::function<void()>& body);

  EnvironmentEnded ended_;
  FailureKind failureKind_ = FailureKind::Other;
};

}  // namespace mixloom
