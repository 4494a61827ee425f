#include "SafeAsyncWorker.h"

#include <exception>
#include <string>

#include "Messages.h"

namespace amberlode {

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env)
    : Napi::AsyncWorker(env, "generic", Napi::Object::New(env)) {}

bool SafeAsyncWorker::environmentAlive() {
  napi_env env = Env();
  if (env == nullptr) return false;
  napi_value global = nullptr;
  return napi_get_global(env, &global) == napi_ok && global != nullptr;
}

void SafeAsyncWorker::OnOK() {
  Napi::HandleScope scope(Env());
  if (!environmentAlive()) return;
  std::string failure;
  try {
    OnOKSafe();
    return;
  } catch (const Napi::Error& e) {
    failure = e.Message();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = messages::kResultNotBuilt;
  }
  // A result that could not be built (a std::bad_alloc for its buffers, a
  // failing Node-API call) still settles the promise, so the caller does not
  // wait forever; only when even the rejection fails does it stay pending.
  try {
    OnErrorSafe(Napi::Error::New(Env(), failure));
  } catch (...) {
  }
}

void SafeAsyncWorker::OnError(const Napi::Error& error) {
  Napi::HandleScope scope(Env());
  if (!environmentAlive()) return;
  try {
    OnErrorSafe(error);
  } catch (...) {
  }
}

void SafeAsyncWorker::runGuarded(const std::function<void()>& work, const char* unknownErrorMessage) {
  try {
    work();
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError(unknownErrorMessage);
  }
}

}  // namespace amberlode
