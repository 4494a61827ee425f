#pragma once
// The addon's record of one JavaScript environment (the main thread's and
// each worker thread's that loads the addon), kept as the environment's
// instance data and ended by its clean-up hook (or at exit).
//
// What every environment shares (the framework's message manager, the
// default plug-in data folder fixed once, the module settings: the remote
// host port, the plug-in data folder and the multi-effect bundle) is held by
// each record and let go when its environment ends; the last one to go puts
// the settings back as they were at load, for an environment that loads the
// addon afresh.
//
// Threads: the environment's JavaScript thread; the ended flag and the
// message-thread claim from anywhere.
#include <napi.h>

#include <memory>

#include "EnvironmentRecord.h"

namespace corvane {
class SharedModuleState;
}

class AddonInstanceData : public mixloom::EnvironmentRecord {
 public:
  AddonInstanceData();
  ~AddonInstanceData() override;

  // Each class's own constructor, for its CreateNewItem.
  Napi::FunctionReference corvaneConstructor;
  Napi::FunctionReference playbackConstructor;

  // Creates the environment's record and its clean-up hook; called once,
  // first thing in Init.
  static AddonInstanceData& create(Napi::Env env);
  // Throws Napi::Error when the addon was not initialised in env.
  static AddonInstanceData& of(Napi::Env env);

  // Whether this environment's thread is the message thread, claiming it
  // first when no living environment owns it (the first load, or the first
  // call after the owner has ended).
  bool ownsMessageThread() const;

 protected:
  // Logs "Cleanup hook called - shutting down", then holds the calling
  // thread for 100 ms, so that completions of work still running on the
  // worker pool are handed over meanwhile and find the ended flag set; then
  // gives up the message thread and the shared state.
  void finish() override;

 private:
  std::shared_ptr<corvane::SharedModuleState> shared;
};
