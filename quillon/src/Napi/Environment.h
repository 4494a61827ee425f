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

// The line from the workers of one environment back to its JavaScript
// thread. The host frees an environment's thread-safe functions when the
// environment goes, so a worker posts to its hand-back only through here:
// once the environment has ended nothing is posted, and the end waits for a
// post under way.
class SettleLine {
 public:
  explicit SettleLine(mixloom::EnvironmentEnded ended) : ended_(std::move(ended)) {}

  // Worker thread: runs `post` unless the environment has ended; false when
  // it has (nothing was run) or `post` says it failed.
  template <class Post>
  bool whileLive(Post post) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_->load()) return false;
    return post();
  }
  // Waits for a post under way; called once the ended flag is set.
  void close() { std::lock_guard<std::mutex> hold(mutex_); }

  const std::atomic<bool>& ended() const { return *ended_; }

 private:
  mixloom::EnvironmentEnded ended_;
  std::mutex mutex_;
};

// The contexts' time of use across environments: held by every live
// environment's record; the last holder releases the contexts' clients.
class ContextsInUse;

class QuillonEnvironment : public mixloom::EnvironmentRecord {
 public:
  explicit QuillonEnvironment(napi_env env);

  std::shared_ptr<SettleLine> settleLine() const { return line; }

 protected:
  // No Node-API: drops the environment's own listeners and hand-backs and
  // its hold on the contexts.
  void finish() override;

 private:
  napi_env env;
  std::shared_ptr<SettleLine> line;
  std::shared_ptr<ContextsInUse> contexts;
};

// JavaScript thread, first thing in a module's Init.
void installQuillonEnvironment(Napi::Env env);

// JavaScript thread: the environment's record. Throws a Napi::Error when the
// module was not initialised in env.
QuillonEnvironment& quillonEnvironment(Napi::Env env);
