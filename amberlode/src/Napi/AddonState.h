#pragma once

#include <napi.h>

#include <memory>

#include "EnvironmentRecord.h"

namespace amberlode {

class EncoderRegistry;

// What the addon keeps for one JavaScript environment (the main thread and
// each worker thread that loads it): its encoders. When the environment ends
// (the end of a worker thread, or process exit) every recording still open
// is completed, so the host's unclosed recording is still a whole file.
class AddonState : public mixloom::EnvironmentRecord {
 public:
  AddonState();

  // Workers keep the shared pointer, so the registry outlives a call that is
  // still running when the environment goes.
  const std::shared_ptr<EncoderRegistry> encoders;

  // JavaScript thread, from Init: makes the state and registers its hook.
  static void install(Napi::Env env);
  // JavaScript thread, after install.
  static AddonState& of(Napi::Env env);

 protected:
  void finish() override;
};

}  // namespace amberlode
