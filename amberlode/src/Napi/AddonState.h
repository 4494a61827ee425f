#pragma once

#include <napi.h>

#include <memory>

namespace amberlode {

class EncoderRegistry;

// What the addon keeps for one JavaScript environment (the main thread and
// each worker thread that loads it), held as the environment's instance
// data and finished by its clean-up hook before the environment goes.
struct AddonState {
  std::shared_ptr<EncoderRegistry> encoders;

  // JavaScript thread, from Init: makes the state and registers the hook.
  static void install(Napi::Env env);
  // JavaScript thread, after install.
  static AddonState& of(Napi::Env env);
};

}  // namespace amberlode
