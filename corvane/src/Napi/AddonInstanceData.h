#pragma once
// The addon's state of one JavaScript environment (the main thread's and each
// worker thread's that loads the addon), kept as the environment's instance
// data and released with it.
//
// Threads: the environment's JavaScript thread; the shutting-down flag may be
// read from anywhere.
#include <napi.h>

#include <atomic>
#include <memory>

struct AddonInstanceData {
  // Set by the environment's clean-up hook: from then on no promise of the
  // addon settles in this environment. Other environments keep theirs, so a
  // worker thread that loads the addon and exits leaves the main thread's
  // promises alone. Shared with the hook and with running promise workers,
  // which may outlive this record.
  std::shared_ptr<std::atomic<bool>> isShuttingDown = std::make_shared<std::atomic<bool>>(false);
  // Each class's own constructor, for its CreateNewItem.
  Napi::FunctionReference corvaneConstructor;
  Napi::FunctionReference playbackConstructor;

  // Creates the environment's record; called once, first thing in Init.
  static AddonInstanceData& create(Napi::Env env);
  // Throws Napi::Error when the addon was not initialised in env.
  static AddonInstanceData& of(Napi::Env env);

  // Adds the clean-up hook that sets isShuttingDown and then holds the
  // JavaScript thread for 100 ms. A hook that cannot be added is dropped
  // without a word.
  void addCleanupHook(Napi::Env env) const;

 private:
  static void environmentCleanupHook(void* data);
};
