#pragma once
// The completion step of a worker: whatever building the result throws (a
// std::bad_alloc for a long list, a failing Node-API call) rejects the
// promise with an Error carrying the exception's text, so the caller never
// waits forever and the host never sees a native exception. When even the
// rejection fails, the environment is going away (a worker thread being
// terminated) and nobody is left to tell.
#include <napi.h>

#include <exception>

namespace pulsewright {

template <class Resolve>
void settleGuarded(Napi::Promise::Deferred& deferred, Resolve resolve) {
  Napi::Env env = deferred.Env();
  try {
    try {
      resolve();
    } catch (const Napi::Error& error) {
      deferred.Reject(error.Value());
    } catch (const std::exception& error) {
      deferred.Reject(Napi::Error::New(env, error.what()).Value());
    }
  } catch (...) {
  }
}

}  // namespace pulsewright
