#pragma once
// Base of the addon's promise workers. Execute runs on the host's worker pool
// (a standard exception thrown there, or SetError, ends the work with its
// text); OnOKSafe and OnErrorSafe settle the promise on the JavaScript thread.
// They are skipped, and the promise stays unsettled, once the environment's
// clean-up hook has run or when the environment can no longer run
// JavaScript; whatever they throw is logged and dropped, and the promise
// stays as the handler left it.
#include <napi.h>

#include <string>

#include "GuardedAsyncWorker.h"

class SafeAsyncWorker : public mixloom::GuardedAsyncWorker {
 public:
  // Throws Napi::Error when the addon was not initialised in env.
  explicit SafeAsyncWorker(Napi::Env env);

 protected:
  void settleFailed(SettleStep step, const std::string& what) override;
};
