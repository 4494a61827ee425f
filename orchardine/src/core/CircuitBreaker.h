#pragma once
// Guards one area of library work: after failureThreshold consecutive
// failures it refuses calls until `timeout` milliseconds have passed since the
// latest failure, then lets calls through on trial until one reports back.
// Called on the JavaScript thread; each operation holds the breaker's mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orchardine {

class CircuitBreaker {
 public:
  enum class State : int32_t { CLOSED = 0, OPEN = 1, HALF_OPEN = 2 };

  CircuitBreaker(std::string name, int32_t failureThreshold, int64_t timeout);

  bool allowRequest();
  void recordFailure();
  void recordSuccess();

  const std::string& getName() const { return name; }
  State getState() const { return state.load(); }
  int32_t getFailureCount() const { return failureCount.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  std::string name;
  std::atomic<State> state{State::CLOSED};
  std::atomic<int32_t> failureCount{0};
  std::atomic<Clock::time_point> lastFailureTime;
  int32_t failureThreshold;
  int64_t timeout;  // milliseconds
  std::mutex mutex;
};

}  // namespace orchardine
