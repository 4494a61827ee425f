/*
 * Drives a breaker through closed, open and half-open by reporting outcomes and then asking for
 * its state, its failure count and whether a request may pass. Each breaker is built from a name,
 * the number of failures that opens it and the length of the open period in milliseconds. The
 * timed cases really sleep, and stderr is captured around the call whose log output matters.
 */
#include "CircuitBreaker.h"

#include <gtest/gtest.h>

#include <thread>

namespace orchardine {

using State = CircuitBreaker::State;

TEST(CircuitBreaker, OpensAtTheThresholdWithOneWarning) {
  CircuitBreaker breaker("Library", 3, 15000);
  breaker.recordFailure();
  breaker.recordFailure();
  EXPECT_EQ(breaker.getState(), State::CLOSED);
  EXPECT_TRUE(breaker.allowRequest());
  testing::internal::CaptureStderr();
  breaker.recordFailure();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(breaker.getState(), State::OPEN);
  EXPECT_NE(out.find("[WARN] CircuitBreaker Library transitioning to OPEN after 3 failures\n"), std::string::npos);
  EXPECT_FALSE(breaker.allowRequest());
}

TEST(CircuitBreaker, SuccessRestartsTheCountWhileClosed) {
  CircuitBreaker breaker("Library", 3, 15000);
  breaker.recordFailure();
  breaker.recordSuccess();
  breaker.recordFailure();
  // The count goes 1, 0, 1, 2 and so stays under 3; had the success not cleared it, this third
  // failure would have opened the breaker.
  breaker.recordFailure();
  EXPECT_EQ(breaker.getState(), State::CLOSED);
  EXPECT_EQ(breaker.getFailureCount(), 2);
}

TEST(CircuitBreaker, ThresholdOneOpensOnTheFirstFailure) {
  CircuitBreaker breaker("One", 1, 1000);
  breaker.recordFailure();
  EXPECT_EQ(breaker.getState(), State::OPEN);
}

TEST(CircuitBreaker, HalfOpensAfterTheTimeoutAndSettlesOnTheFirstOutcome) {
  for (const bool succeed : {true, false}) {
    CircuitBreaker breaker("Tracks", 1, 60);
    breaker.recordFailure();
    EXPECT_FALSE(breaker.allowRequest());
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    EXPECT_TRUE(breaker.allowRequest());
    EXPECT_EQ(breaker.getState(), State::HALF_OPEN);
    EXPECT_TRUE(breaker.allowRequest());  // trial calls are not limited
    testing::internal::CaptureStderr();
    if (succeed) breaker.recordSuccess();
    else breaker.recordFailure();
    const std::string out = testing::internal::GetCapturedStderr();
    if (succeed) {
      EXPECT_EQ(breaker.getState(), State::CLOSED);
      EXPECT_EQ(breaker.getFailureCount(), 0);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(breaker.getState(), State::OPEN);
      // The count is not cleared by half-opening: one failure opened the breaker and the failed
      // trial is the second.
      EXPECT_EQ(breaker.getFailureCount(), 2);
      EXPECT_NE(out.find("CircuitBreaker Tracks transitioning to OPEN after failure in HALF_OPEN"), std::string::npos);
      EXPECT_FALSE(breaker.allowRequest());
    }
  }
}

TEST(CircuitBreaker, OutcomesWhileOpen) {
  CircuitBreaker breaker("Search", 1, 100);
  breaker.recordFailure();
  breaker.recordSuccess();  // a call that began before the breaker opened
  EXPECT_EQ(breaker.getState(), State::OPEN);
  EXPECT_EQ(breaker.getFailureCount(), 1);
  // With a period of 100 ms, the second failure comes at about 70 ms. The check at 120 ms is past
  // the first period but only 50 ms into the restarted one, so it is refused; at 180 ms, 110 ms
  // have passed and requests go through.
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  breaker.recordFailure();  // restarts the open period
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(breaker.allowRequest());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(breaker.allowRequest());
}

}  // namespace orchardine
