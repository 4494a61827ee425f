#include "EnvironmentRecord.h"

#include <cstdlib>
#include <set>

namespace mixloom {

namespace {

using Held = std::shared_ptr<EnvironmentRecord>;

// The records whose clean-up hook has not run yet, finished at exit. Never
// destroyed: the at-exit pass may run after static destructors have begun.
std::mutex& liveMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::set<Held>& liveRecords() {
  static auto* records = new std::set<Held>();
  return *records;
}

void endLiveRecords() {
  std::set<Held> records;
  {
    std::lock_guard<std::mutex> lock(liveMutex());
    records.swap(liveRecords());
  }
  for (const Held& record : records) record->end();
  // Still referenced by the environments' instance data, which the exiting
  // process never frees: leaked on purpose, since destroying a record here
  // could race a worker thread's own use of it.
  for (const Held& record : records) new Held(record);
}

void endEnvironment(void* data) {
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveRecords().erase(*held);
  }
  (*held)->end();
}

void freeInstanceData(napi_env, void* data, void*) { delete static_cast<Held*>(data); }

}  // namespace

void EnvironmentRecord::end() {
  line_->end();
  std::call_once(finished_, [this] { finish(); });
}

namespace detail {

void installRecord(napi_env env, std::shared_ptr<EnvironmentRecord> record) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(endLiveRecords); });
  // The instance data and the hook hold the record apart, so whichever of
  // the two Node-API runs last at teardown still finds it.
  auto* instance = new Held(record);
  if (napi_set_instance_data(env, instance, freeInstanceData, nullptr) != napi_ok) {
    delete instance;
    throw Napi::Error::New(env, "The addon's environment record could not be kept");
  }
  auto* hook = new Held(record);
  {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveRecords().insert(record);
  }
  if (napi_add_env_cleanup_hook(env, endEnvironment, hook) != napi_ok) {
    {
      std::lock_guard<std::mutex> lock(liveMutex());
      liveRecords().erase(record);
    }
    delete hook;
    throw Napi::Error::New(env, "The addon's clean-up hook could not be added");
  }
}

EnvironmentRecord* findRecord(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  return static_cast<Held*>(data)->get();
}

}  // namespace detail

bool environmentCanSettle(napi_env env, const std::atomic<bool>& ended) {
  if (ended.load() || env == nullptr) return false;
  napi_value global = nullptr;
  if (napi_get_global(env, &global) != napi_ok || global == nullptr) return false;
  bool same = false;
  return napi_strict_equals(env, global, global, &same) == napi_ok && same;
}

}  // namespace mixloom
