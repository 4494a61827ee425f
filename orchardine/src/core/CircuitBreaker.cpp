/*
 * Tracks failures in a three-state machine that decides whether a call may go ahead. A caller asks
 * allowRequest first and then reports the outcome through recordFailure or recordSuccess. No timer
 * runs: the step from OPEN to HALF_OPEN happens inside the first allowRequest made after the wait.
 */
#include "CircuitBreaker.h"

#include "StderrLogger.h"

namespace orchardine {

CircuitBreaker::CircuitBreaker(std::string name, int32_t failureThreshold, int64_t timeout)
    : name(std::move(name)), lastFailureTime(Clock::now()), failureThreshold(failureThreshold), timeout(timeout) {
  StderrLogger::log(StderrLogger::DEBUG, "Created CircuitBreaker: " + this->name + " (threshold: " +
                                             std::to_string(failureThreshold) + ", timeout: " +
                                             std::to_string(timeout) + "ms)");
}

bool CircuitBreaker::allowRequest() {
  std::lock_guard<std::mutex> lock(mutex);
  // HALF_OPEN passes here too, so trial calls are not limited to one.
  if (state.load() != State::OPEN) return true;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastFailureTime.load()).count();
  // With a timeout of 5000, a call 4999 ms after the latest failure is refused and one at 5000 ms
  // goes through.
  if (since < timeout) return false;
  StderrLogger::log(StderrLogger::DEBUG, "CircuitBreaker " + name + " transitioning to HALF_OPEN");
  state = State::HALF_OPEN;
  return true;
}

void CircuitBreaker::recordFailure() {
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t n = ++failureCount;
  // Updated in every state, so a failure reported while OPEN restarts the wait.
  lastFailureTime = Clock::now();
  switch (state.load()) {
    case State::CLOSED:
      // With a threshold of 3, failures 1 and 2 return here and the third opens the breaker.
      if (n < failureThreshold) return;
      StderrLogger::warn("CircuitBreaker " + name + " transitioning to OPEN after " + std::to_string(n) +
                         " failures");
      state = State::OPEN;
      return;
    case State::HALF_OPEN:
      StderrLogger::warn("CircuitBreaker " + name + " transitioning to OPEN after failure in HALF_OPEN");
      state = State::OPEN;
      return;
    case State::OPEN:
      return;
  }
}

void CircuitBreaker::recordSuccess() {
  std::lock_guard<std::mutex> lock(mutex);
  switch (state.load()) {
    case State::HALF_OPEN:
      StderrLogger::log(StderrLogger::DEBUG, "CircuitBreaker " + name + " transitioning to CLOSED after success");
      state = State::CLOSED;
      failureCount = 0;
      return;
    case State::CLOSED:
      failureCount = 0;
      return;
    // A late success from a call begun before the opening must not cut the wait short.
    case State::OPEN:
      return;
  }
}

}  // namespace orchardine
