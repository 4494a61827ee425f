#include "Environment.h"

#include <cstdint>

#include "BaseContext.h"

class ContextsInUse {
 public:
  ContextsInUse();
  ~ContextsInUse();
  ContextsInUse(const ContextsInUse&) = delete;
  ContextsInUse& operator=(const ContextsInUse&) = delete;

 private:
  uint64_t generation;
};

namespace {

mixloom::SharedAcrossEnvironments<ContextsInUse> contextsInUse;

// A new time of use may begin while the last one's holder is still ending
// it on another thread: the two are ordered by this lock, and an ending that
// finds a newer time of use begun leaves the contexts to it.
std::mutex& turnMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
uint64_t latestGeneration = 0;

}  // namespace

ContextsInUse::ContextsInUse() {
  std::lock_guard<std::mutex> hold(turnMutex());
  generation = ++latestGeneration;
  // Made now, so that every environment's `context` externals point at them.
  DudovoziContext::getInstance();
  BeatsourceContext::getInstance();
}

ContextsInUse::~ContextsInUse() {
  std::lock_guard<std::mutex> hold(turnMutex());
  if (generation != latestGeneration) return;
  DudovoziContext::getInstance()->releaseAfterLastEnvironment();
  BeatsourceContext::getInstance()->releaseAfterLastEnvironment();
}

QuillonEnvironment::QuillonEnvironment(napi_env environment)
    : env(environment),
      contexts(contextsInUse.acquire([] { return std::make_shared<ContextsInUse>(); })) {}

void QuillonEnvironment::finish() {
  DudovoziContext::getInstance()->forgetStateCallbackOf(env);
  BeatsourceContext::getInstance()->forgetStateCallbackOf(env);
  contexts.reset();
}

void installQuillonEnvironment(Napi::Env env) { mixloom::installEnvironmentRecord<QuillonEnvironment>(env, env); }

QuillonEnvironment& quillonEnvironment(Napi::Env env) {
  QuillonEnvironment* record = mixloom::findEnvironmentRecord<QuillonEnvironment>(env);
  if (record == nullptr) throw Napi::Error::New(env, "quillon.node was not initialised in this environment");
  return *record;
}
