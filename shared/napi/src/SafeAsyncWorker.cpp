#include "SafeAsyncWorker.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace mixloom {

namespace {

// A refused Node-API call as the Napi::Error the wrapper would throw.
[[noreturn]] void throwRefused(napi_env env, const char* what) {
  const napi_extended_error_info* info = nullptr;
  napi_get_last_error_info(env, &info);
  std::string text = what;
  if (info != nullptr && info->error_message != nullptr) text += std::string(": ") + info->error_message;
  throw Napi::Error::New(env, text);
}

std::atomic<SafeAsyncWorker::SettleFailureLog>& settleFailureLog() {
  static std::atomic<SafeAsyncWorker::SettleFailureLog> log{nullptr};
  return log;
}

}  // namespace

void SafeAsyncWorker::logSettleFailures(SettleFailureLog log) { settleFailureLog().store(log); }

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env, const char* resourceName, RunOn runOn)
    : env_(env), resourceName_(resourceName), runOn_(runOn) {
  EnvironmentRecord* record = detail::findRecord(env);
  if (record == nullptr) throw Napi::Error::New(env, "The addon was not initialised in this environment");
  line_ = record->settleLine();
  if (runOn_ != RunOn::OwnThread) return;
  napi_value name = Napi::String::New(env, resourceName_);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, this, handBack,
                                      &completion_) != napi_ok) {
    completion_ = nullptr;
    throwRefused(env, "The worker's hand-back could not be made");
  }
}

SafeAsyncWorker::~SafeAsyncWorker() {
  // Pool work exists only while the environment does: it is deleted on the
  // JavaScript thread. The hand-back may be released from any thread.
  if (work_ != nullptr) napi_delete_async_work(env_, work_);
  if (completion_ != nullptr) napi_release_threadsafe_function(completion_, napi_tsfn_release);
}

void SafeAsyncWorker::Queue() {
  if (const auto refusal = tryQueue()) {
    throw Napi::Error::New(env_, std::string(refusal->call) + " returned status: " + std::to_string(refusal->status));
  }
}

std::optional<SafeAsyncWorker::QueueRefusal> SafeAsyncWorker::tryQueue() {
  refused_ = ArgumentsRefused();
  if (runOn_ == RunOn::OwnThread) {
    if (refused_) {
      // Freed on the JavaScript thread once this call has returned.
      const napi_status status = napi_call_threadsafe_function(completion_, this, napi_tsfn_nonblocking);
      if (status != napi_ok) return QueueRefusal{"napi_call_threadsafe_function", status};
      return std::nullopt;
    }
    try {
      std::thread([this] { runOnOwnThread(); }).detach();
    } catch (const std::system_error&) {
      // No thread could be started (the process is at its thread limit).
      return QueueRefusal{"std::thread", napi_generic_failure};
    }
    return std::nullopt;
  }
  napi_value name = Napi::String::New(env_, resourceName_);
  napi_status status = napi_create_async_work(env_, nullptr, name, executeStep, completeStep, this, &work_);
  if (status != napi_ok) {
    work_ = nullptr;
    return QueueRefusal{"napi_create_async_work", status};
  }
  status = napi_queue_async_work(env_, work_);
  if (status != napi_ok) return QueueRefusal{"napi_queue_async_work", status};
  return std::nullopt;
}

bool SafeAsyncWorker::environmentUsable() const { return environmentCanSettle(env_, line_->ended()); }

void SafeAsyncWorker::runExecute() {
  if (!refused_) runGuarded([this] { OnExecute(); }, kUnknownExecuteFailure);
}

void SafeAsyncWorker::runOnOwnThread() {
  runExecute();
  // Once posted, the JavaScript thread may delete this worker before the
  // post returns: the line is held apart from it.
  const std::shared_ptr<SettleLine> line = line_;
  napi_threadsafe_function completion = completion_;
  const bool posted = line->whileLive(
      [this, completion] { return napi_call_threadsafe_function(completion, this, napi_tsfn_blocking) == napi_ok; });
  if (!posted) {
    // The environment has ended or is closing the hand-back: the host frees
    // the function with the environment, so it is left alone here.
    completion_ = nullptr;
    delete this;
  }
}

void SafeAsyncWorker::executeStep(napi_env, void* data) { static_cast<SafeAsyncWorker*>(data)->runExecute(); }

void SafeAsyncWorker::completeStep(napi_env, napi_status status, void* data) {
  auto* self = static_cast<SafeAsyncWorker*>(data);
  self->complete(status == napi_cancelled);
  delete self;
}

void SafeAsyncWorker::handBack(napi_env env, napi_value, void*, void* data) {
  auto* self = static_cast<SafeAsyncWorker*>(data);
  if (env == nullptr) {
    // The host is finalising the hand-back with its environment.
    self->completion_ = nullptr;
    self->complete(true);
  } else {
    self->complete(false);
  }
  delete self;
}

void SafeAsyncWorker::complete(bool cancelled) {
  if (cancelled || refused_ || !environmentUsable()) {
    settleSkipped();
    return;
  }
  Napi::HandleScope scope(Env());
  if (HasError()) {
    settle(SettleStep::Reject, [this] { OnErrorSafe(Napi::Error::New(Env(), error_)); });
  } else {
    settle(SettleStep::Resolve, [this] { OnOKSafe(); });
  }
}

void SafeAsyncWorker::settle(SettleStep step, const std::function<void()>& body) {
  std::string what;
  FailureKind kind = FailureKind::Other;
  try {
    body();
    return;
  } catch (const Napi::Error& error) {
    what = error.Message();
    kind = FailureKind::NodeApi;
  } catch (const std::exception& error) {
    what = error.what();
    kind = FailureKind::Standard;
  } catch (...) {
  }
  if (SettleFailureLog log = settleFailureLog().load()) {
    try {
      log(step, kind, what);
    } catch (...) {
    }
  }
  if (step == SettleStep::Resolve) {
    settle(SettleStep::Reject, [this, &what] {
      OnErrorSafe(Napi::Error::New(Env(), what.empty() ? unknownFailureText() : what));
    });
  }
}

void SafeAsyncWorker::runGuarded(const std::function<void()>& work, const char* unknownText) {
  try {
    work();
  } catch (const std::exception& error) {
    SetError(error.what());
  } catch (...) {
    SetError(unknownText);
  }
}

}  // namespace mixloom
