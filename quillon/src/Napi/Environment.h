#pragma once
// What quillon.node keeps for each JavaScript environment that loads it (the
// main thread's and each worker thread's). The two service contexts are the
// process's and every environment uses the same ones; they stay in use while
// any environment holds them, and the last one to end releases their clients.
// What an environment made of its own (its state listeners, its workers'
// hand-backs) goes with that environment alone.
#include <napi.h>

#include <memory>
#include <mutex>

#include "EnvironmentRecord.h"

// The contexts' time of use across environments: held by every live
// environment's record; the last holder releases the contexts' clients.
class ContextsInUse;

class QuillonEnvironment : public mixloom::EnvironmentRecord {
 public:
  explicit QuillonEnvironment(napi_env env);

 protected:
  // No Node-API: drops the environment's own listeners and its hold on the
  // contexts.
  void finish() override;

 private:
  napi_env env;
  std::shared_ptr<ContextsInUse> contexts;
};

// JavaScript thread, first thing in a module's Init.
void installQuillonEnvironment(Napi::Env env);

// JavaScript thread: the environment's record. Throws a Napi::Error when the
// module was not initialised in env.
QuillonEnvironment& quillonEnvironment(Napi::Env env);
