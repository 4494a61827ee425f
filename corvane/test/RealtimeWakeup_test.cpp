// The device thread's wake-up of the message thread.
#include "RealtimeWakeup.h"

#include <gtest/gtest.h>

#include <thread>

#include "PluginTestSupport.h"

using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;

namespace {

TEST(RealtimeWakeup, SignalsBeforeThePumpGiveOneCallOnTheMessageThreadAndLaterOnesAnother) {
  int calls = 0;
  bool onMessageThread = false;
  RealtimeWakeup wakeup([&] {
    ++calls;
    onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
  });
  // join() ensures that all 50 signals are in before the check, and nothing has pumped messages
  // yet, so the count must still be 0.
  std::thread([&] {
    for (int i = 0; i < 50; ++i) wakeup.signal();
  }).join();
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }, 2000));
  // Gives any surplus call time to arrive before the count is held to 1.
  pumpFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMessageThread);

  std::thread([&] { wakeup.signal(); }).join();
  ASSERT_TRUE(pumpUntil([&] { return calls == 2; }, 2000));
}

TEST(RealtimeWakeup, ACancelledOrDestroyedWakeupCallsNothing) {
  int calls = 0;
  {
    RealtimeWakeup wakeup([&] { ++calls; });
    wakeup.signal();
    wakeup.cancel();
    pumpFor(50);
    EXPECT_EQ(calls, 0);
    // This signal is still pending when the scope ends, so it is the destructor that has to drop
    // it.
    wakeup.signal();
  }
  pumpFor(50);
  EXPECT_EQ(calls, 0);
}

}  // namespace
