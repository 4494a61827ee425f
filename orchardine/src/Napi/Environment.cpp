/*
 * Makes the breakers and the library holder once for the process and gives each environment's
 * record a share of them. A record takes its share when constructed and drops it in finish().
 * callContext() looks up the record and copies that share out for a call, so a worker that holds
 * the copy can outlast its environment.
 */
#include "Environment.h"

#include <stdexcept>

namespace orchardine {

namespace {

mixloom::SharedAcrossEnvironments<SharedLibraryState> sharedLibrary;

}  // namespace

SharedLibraryState::SharedLibraryState()
    : libraryBreaker(std::make_shared<CircuitBreaker>("Library", 3, 15000)),
      tracksBreaker(std::make_shared<CircuitBreaker>("Tracks", 5, 30000)),
      searchBreaker(std::make_shared<CircuitBreaker>("Search", 5, 30000)) {}

OrchardineRecord::OrchardineRecord()
    : state(sharedLibrary.acquire([] { return std::make_shared<SharedLibraryState>(); })) {}

std::shared_ptr<SharedLibraryState> OrchardineRecord::shared() const {
  std::lock_guard<std::mutex> lock(mutex);
  return state;
}

void OrchardineRecord::finish() {
  std::shared_ptr<SharedLibraryState> last;
  {
    std::lock_guard<std::mutex> lock(mutex);
    last.swap(state);
  }
  // When neither another environment nor a running call still holds the
  // state, the library closes here, outside the lock.
}

CallContext callContext(napi_env env) {
  const auto* record = mixloom::findEnvironmentRecord<OrchardineRecord>(env);
  // Copied under the record's mutex, so a racing finish() leaves this either null or a full owner.
  std::shared_ptr<SharedLibraryState> shared = record != nullptr ? record->shared() : nullptr;
  if (!shared) throw std::runtime_error("Orchardine is not loaded in this environment");
  return {record->endedFlag(), std::move(shared)};
}

}  // namespace orchardine
