#pragma once

#include <napi.h>

#include "GuardedAsyncWorker.h"

namespace amberlode {

// Base of every Amberlode worker: settles only while the worker's
// environment can still take it (never once the environment has ended), and
// lets nothing the settling code throws escape, so a worker completing
// during shutdown cannot take the host down with it. When OnOKSafe throws,
// the promise is rejected through OnErrorSafe with the exception's text, or
// with texts::kResultNotBuilt when it carried none.
class SafeAsyncWorker : public mixloom::GuardedAsyncWorker {
 public:
  // JavaScript thread, in an environment the addon was initialised in.
  explicit SafeAsyncWorker(Napi::Env env);

 protected:
  const char* unknownFailureText() const override;
};

}  // namespace amberlode
