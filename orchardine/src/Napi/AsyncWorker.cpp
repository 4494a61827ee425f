#include "AsyncWorker.h"

#include "StderrLogger.h"

#include <exception>

namespace orchardine {

namespace {

// A refused settle leaves a pending JavaScript exception and the step goes on.
void throwLastError(napi_env env) {
  const napi_extended_error_info* info = nullptr;
  napi_get_last_error_info(env, &info);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    napi_throw_error(env, nullptr, info != nullptr && info->error_message != nullptr ? info->error_message
                                                                                     : "Node-API call failed");
  }
}

void closeTimer(uv_timer_t* timer) {
  uv_timer_stop(timer);
  uv_close(reinterpret_cast<uv_handle_t*>(timer),
           [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
}

}  // namespace

napi_value makeJsError(napi_env env, const ErrorInfo& error) {
  napi_value message = nullptr;
  napi_value jsError = nullptr;
  const std::string text = errorMessageText(error);
  napi_create_string_utf8(env, text.c_str(), text.size(), &message);
  napi_create_error(env, nullptr, message, &jsError);
  napi_value code = nullptr;
  napi_create_int32(env, error.code, &code);
  napi_set_named_property(env, jsError, "code", code);
  napi_value name = nullptr;
  const std::string codeName = errorCodeName(error.code);
  napi_create_string_utf8(env, codeName.c_str(), codeName.size(), &name);
  napi_set_named_property(env, jsError, "errorCode", name);
  return jsError;
}

napi_value rejectedPromise(napi_env env, const ErrorInfo& error) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  napi_create_promise(env, &deferred, &promise);
  if (napi_reject_deferred(env, deferred, makeJsError(env, error)) != napi_ok) throwLastError(env);
  return promise;
}

AsyncWorker::AsyncWorker(napi_env env, std::string workName)
    : SafeAsyncWorker(Napi::Env(env), workName.c_str()), env(env), name(std::move(workName)) {
  shared = callContext(env).shared;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) throw std::runtime_error("Cannot create a promise");
  StderrLogger::log(StderrLogger::DEBUG, "Creating AsyncWorker: " + this->name);
}

AsyncWorker::~AsyncWorker() {
  if (timeoutTimer != nullptr) {
    closeTimer(timeoutTimer);
    timeoutTimer = nullptr;
  }
  StderrLogger::log(StderrLogger::DEBUG, "Destroyed AsyncWorker: " + name);
}

void AsyncWorker::SetError(int32_t code, const std::string& message, const std::string& details) {
  std::lock_guard<std::mutex> lock(errorMutex);
  error = ErrorInfo{code, message, details};
  StderrLogger::error("AsyncWorker error in " + name + ": " + message);
}

void AsyncWorker::stopTimer() {
  if (timeoutTimer != nullptr) uv_timer_stop(timeoutTimer);
}

void AsyncWorker::Cancel() {
  cancelled = true;
  stopTimer();
  StderrLogger::log(StderrLogger::DEBUG, "Cancelled async work: " + name);
}

void AsyncWorker::reject(const ErrorInfo& record) {
  if (napi_reject_deferred(env, deferred, makeJsError(env, record)) != napi_ok) throwLastError(env);
}

void AsyncWorker::resolve(napi_value value) {
  if (napi_resolve_deferred(env, deferred, value) != napi_ok) throwLastError(env);
}

napi_value AsyncWorker::releaseWithRejection(const ErrorInfo& record) {
  reject(record);
  napi_value result = promise;
  delete this;
  return result;
}

napi_value AsyncWorker::Queue() {
  if (breaker && !breaker->allowRequest()) {
    SetError(ErrorCode::OPERATION_CANCELLED, "Circuit breaker is open for " + name,
             "Too many recent failures, operation blocked");
    return releaseWithRejection(*error);
  }
  if (const auto refusal = tryQueue()) {
    const bool notCreated = std::string(refusal->call) == "napi_create_async_work";
    SetError(ErrorCode::INTERNAL_ERROR, notCreated ? "Failed to create async work" : "Failed to queue async work",
             std::string(refusal->call) + " returned status: " + std::to_string(refusal->status));
    if (breaker) breaker->recordFailure();
    return releaseWithRejection(*error);
  }
  StderrLogger::log(StderrLogger::DEBUG, "Queued async work: " + name);
  startTime = std::chrono::steady_clock::now();
  return promise;
}

napi_value AsyncWorker::QueueWithTimeout(int64_t ms) {
  timeoutMs = ms;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) == napi_ok && loop != nullptr) {
    timeoutTimer = new uv_timer_t;
    uv_timer_init(loop, timeoutTimer);
    timeoutTimer->data = this;
    // The loop's clock is cached from its last turn; a call made late in a
    // long turn (an addon loaded, a large document built) would otherwise
    // time out early by that turn's length.
    uv_update_time(loop);
    uv_timer_start(timeoutTimer, onTimeout, static_cast<uint64_t>(ms), 0);
  }
  StderrLogger::log(StderrLogger::DEBUG,
                    "Queued async work with timeout: " + name + " (" + std::to_string(ms) + "ms)");
  return Queue();
}

void AsyncWorker::onTimeout(uv_timer_t* handle) {
  auto* self = static_cast<AsyncWorker*>(handle->data);
  self->timedOut = true;
  self->Cancel();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - self->startTime);
  StderrLogger::warn("AsyncWorker timeout: " + self->name + " after " + std::to_string(elapsed.count()) + "ms");
  self->settleTimedOut();
}

// The caller learns of the time-out when it fires, not when the work that
// overran it (a file that never answers) ends, which may be never. The timer
// fires outside any JavaScript call, so the rejection runs in a callback
// scope of its own: that is what runs the promise's reactions at once.
void AsyncWorker::settleTimedOut() {
  napi_handle_scope handles = nullptr;
  if (napi_open_handle_scope(env, &handles) != napi_ok) return;
  if (!environmentUsable()) {
    napi_close_handle_scope(env, handles);
    return;
  }
  napi_value resource = nullptr;
  napi_value resourceName = nullptr;
  napi_async_context context = nullptr;
  napi_callback_scope scope = nullptr;
  napi_create_object(env, &resource);
  napi_create_string_utf8(env, name.c_str(), name.size(), &resourceName);
  const bool inScope = napi_async_init(env, resource, resourceName, &context) == napi_ok &&
                       napi_open_callback_scope(env, resource, context, &scope) == napi_ok;
  settled = true;
  reject({ErrorCode::OPERATION_TIMEOUT, "Operation timed out after " + std::to_string(timeoutMs) + "ms", ""});
  if (inScope) napi_close_callback_scope(env, scope);
  if (context != nullptr) napi_async_destroy(env, context);
  napi_close_handle_scope(env, handles);
}

void AsyncWorker::OnExecute() {
  if (cancelled) return;
  try {
    Execute();
  } catch (const std::exception& e) {
    SetError(ErrorCode::INTERNAL_ERROR, "Exception in execute", e.what());
  } catch (...) {
    SetError(ErrorCode::INTERNAL_ERROR, "Unknown exception in execute", "");
  }
}

// An ended environment (or a stopping worker thread that can no longer run
// JavaScript) has nobody left to see the outcome, nor any breaker to tell.
void AsyncWorker::settleSkipped() { stopTimer(); }

void AsyncWorker::OnOKSafe() {
  stopTimer();
  try {
    if (settled) {
      // Rejected when the time-out fired; the outcome of the work that ran
      // on is nobody's any more.
    } else if (timedOut) {
      reject({ErrorCode::OPERATION_TIMEOUT, "Operation timed out after " + std::to_string(timeoutMs) + "ms", ""});
    } else if (error) {
      OnError(*error);
      if (breaker) breaker->recordFailure();
      reject(*error);
    } else {
      if (breaker) breaker->recordSuccess();
      resolve(GetResult());
      OnOK();
    }
  } catch (const std::exception& e) {
    reject({ErrorCode::INTERNAL_ERROR, "Exception in complete callback", e.what()});
  } catch (...) {
    reject({ErrorCode::INTERNAL_ERROR, "Unknown exception in complete callback", ""});
  }
}

// Reached only when even the coded rejection above threw: the base's rule
// tries once more, with its text.
void AsyncWorker::OnErrorSafe(const Napi::Error& failure) {
  reject({ErrorCode::INTERNAL_ERROR, "Exception in complete callback", failure.Message()});
}

}  // namespace orchardine
