/*
 * Supplies the guarded base with the environment's ended flag and the fallback text for failures
 * without a message.
 */
#include "SafeAsyncWorker.h"

#include "AddonState.h"
#include "Messages.h"

namespace amberlode {

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env) : mixloom::GuardedAsyncWorker(env, AddonState::of(env).endedFlag()) {}

const char* SafeAsyncWorker::unknownFailureText() const { return texts::kResultNotBuilt; }

}  // namespace amberlode
