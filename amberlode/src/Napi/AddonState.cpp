#include "AddonState.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "EncoderRegistry.h"

namespace amberlode {

namespace {

// process.exit() on the main thread ends the process through exit() without
// running the environment's clean-up hooks, so the registries of live
// environments are also finished from an atexit handler. Worker threads run
// their hooks; a finished registry is then dropped from this set.
std::mutex liveMutex;
std::set<std::shared_ptr<EncoderRegistry>>& liveRegistries() {
  static auto* registries = new std::set<std::shared_ptr<EncoderRegistry>>();
  return *registries;
}

void finishLiveRegistries() {
  std::set<std::shared_ptr<EncoderRegistry>> registries;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    registries.swap(liveRegistries());
  }
  for (const auto& registry : registries) registry->finishAll();
}

void finishEnvironment(void* data) {
  auto* state = static_cast<AddonState*>(data);
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveRegistries().erase(state->encoders);
  }
  state->encoders->finishAll();
}

}  // namespace

void AddonState::install(Napi::Env env) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(finishLiveRegistries); });
  auto* state = new AddonState{std::make_shared<EncoderRegistry>()};
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveRegistries().insert(state->encoders);
  }
  env.SetInstanceData<AddonState>(state);
  napi_add_env_cleanup_hook(env, finishEnvironment, state);
}

AddonState& AddonState::of(Napi::Env env) { return *env.GetInstanceData<AddonState>(); }

}  // namespace amberlode
