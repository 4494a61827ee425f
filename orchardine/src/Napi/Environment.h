#pragma once
// What Orchardine keeps for each JavaScript environment that loads it, and
// what all of them share.
//
// The circuit breakers and the library holder (the open library and its
// record caches) belong to the process while any environment uses the
// addon: a worker thread's load or end never replaces or drops the main
// thread's. They are made for the first environment and go with the last
// one, or later when a call still running holds them. libraryMutex and the
// main-thread monitor stay plain process-wide statics: the lock owns
// nothing, and the monitor's timer lives on the main thread's loop, which
// only the main thread may touch.
#include "CircuitBreaker.h"
#include "LibraryManager.h"

#include "EnvironmentRecord.h"

#include <memory>
#include <mutex>

namespace orchardine {

struct SharedLibraryState {
  SharedLibraryState();

  const std::shared_ptr<CircuitBreaker> libraryBreaker;
  const std::shared_ptr<CircuitBreaker> tracksBreaker;
  const std::shared_ptr<CircuitBreaker> searchBreaker;
  // Used only with libraryMutex held.
  LibraryManager holder;
};

class OrchardineRecord : public mixloom::EnvironmentRecord {
 public:
  OrchardineRecord();

  // Any thread: the shared state, or null once the environment has ended.
  std::shared_ptr<SharedLibraryState> shared() const;

 protected:
  void finish() override;

 private:
  mutable std::mutex mutex;
  std::shared_ptr<SharedLibraryState> state;
};

// What a call made in an environment works with.
struct CallContext {
  mixloom::EnvironmentEnded ended;
  std::shared_ptr<SharedLibraryState> shared;
};
// JavaScript thread. Throws when Orchardine was not loaded in env, or env has
// ended.
CallContext callContext(napi_env env);

}  // namespace orchardine
