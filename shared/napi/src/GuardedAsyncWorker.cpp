#include "GuardedAsyncWorker.h"

#include <exception>

namespace mixloom {

GuardedAsyncWorker::GuardedAsyncWorker(Napi::Env env, EnvironmentEnded ended, const char* resourceName)
    : Napi::AsyncWorker(env, resourceName), ended_(std::move(ended)) {}

bool GuardedAsyncWorker::environmentUsable() const { return environmentCanSettle(Env(), *ended_); }

void GuardedAsyncWorker::settle(SettleStep step, const std::function<void()>& body) {
  if (!environmentUsable()) return;
  Napi::HandleScope scope(Env());
  std::string what;
  try {
    body();
    return;
  } catch (const Napi::Error& error) {
    what = error.Message();
    failureKind_ = FailureKind::NodeApi;
  } catch (const std::exception& error) {
    what = error.what();
    failureKind_ = FailureKind::Standard;
  } catch (...) {
    failureKind_ = FailureKind::Other;
  }
  try {
    settleFailed(step, what);
  } catch (...) {
  }
}

void GuardedAsyncWorker::OnOK() {
  settle(SettleStep::Resolve, [this] { OnOKSafe(); });
}

void GuardedAsyncWorker::OnError(const Napi::Error& error) {
  settle(SettleStep::Reject, [this, &error] { OnErrorSafe(error); });
}

void GuardedAsyncWorker::settleFailed(SettleStep step, const std::string& what) {
  // A result that could not be built (a std::bad_alloc for its buffers, a
  // failing Node-API call) still settles the promise, so the caller does not
  // wait forever; only when even the rejection fails does it stay pending.
  if (step != SettleStep::Resolve) return;
  OnErrorSafe(Napi::Error::New(Env(), what.empty() ? unknownFailureText() : what));
}

void GuardedAsyncWorker::runGuarded(const std::function<void()>& work, const char* unknownText) {
  try {
    work();
  } catch (const std::exception& error) {
    SetError(error.what());
  } catch (...) {
    SetError(unknownText);
  }
}

}  // namespace mixloom
