#include "SafeAsyncWorker.h"

#include <exception>

#include "AddonInstanceData.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env)
    : Napi::AsyncWorker(env), isShuttingDown(AddonInstanceData::of(env).isShuttingDown) {}

bool SafeAsyncWorker::environmentCanSettle(napi_env env, const std::atomic<bool>& isShuttingDown) {
  if (isShuttingDown.load()) return false;
  if (env == nullptr) return false;
  napi_value global = nullptr;
  if (napi_get_global(env, &global) != napi_ok || global == nullptr) return false;
  // A stopping worker thread hands over finished work before it runs the
  // clean-up hooks, with JavaScript already switched off; Node-API then
  // refuses every call that could run JavaScript, this comparison included.
  bool same = false;
  return napi_strict_equals(env, global, global, &same) == napi_ok && same;
}

bool SafeAsyncWorker::environmentUsable() { return environmentCanSettle(Env(), *isShuttingDown); }

// The log lines name the handler that called, so this is a macro rather than
// a function of its own.
#define CORVANE_RUN_HANDLER(call)                                                                          \
  try {                                                                                                    \
    if (!environmentUsable()) return;                                                                      \
    call;                                                                                                  \
  } catch (const Napi::Error& thrown) {                                                                    \
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::napiErrorOccured + juce::String::fromUTF8(thrown.what())); \
  } catch (const std::exception& thrown) {                                                                 \
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::cppExceptionOccured + juce::String::fromUTF8(thrown.what())); \
  } catch (...) {                                                                                          \
    MIXLOOM_LOG(mixloom::LogLevel::FATAL, corvane::texts::unknownExceptionOccured);                        \
  }

void SafeAsyncWorker::OnOK() { CORVANE_RUN_HANDLER(OnOKSafe()) }

void SafeAsyncWorker::OnError(const Napi::Error& error) { CORVANE_RUN_HANDLER(OnErrorSafe(error)) }
