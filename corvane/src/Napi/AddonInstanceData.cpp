#include "AddonInstanceData.h"

#include <chrono>
#include <thread>

#include "CorvaneTexts.h"
#include "LogStatement.h"

void AddonInstanceData::environmentCleanupHook(void* data) {
  auto* flag = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::cleanupHookCalled);
  (*flag)->exchange(true);
  // Completions of work that was running on the worker pool are handed to
  // this thread meanwhile; they find the flag set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  delete flag;
}

AddonInstanceData& AddonInstanceData::create(Napi::Env env) {
  auto* data = new AddonInstanceData();
  env.SetInstanceData(data);
  return *data;
}

AddonInstanceData& AddonInstanceData::of(Napi::Env env) {
  auto* data = env.GetInstanceData<AddonInstanceData>();
  if (data == nullptr) throw Napi::Error::New(env, corvane::texts::notInitialised);
  return *data;
}

void AddonInstanceData::addCleanupHook(Napi::Env env) const {
  auto* hookData = new std::shared_ptr<std::atomic<bool>>(isShuttingDown);
  if (napi_add_env_cleanup_hook(env, environmentCleanupHook, hookData) != napi_ok) delete hookData;
}
