// Default-device notifications and device-manager broadcasts, delivered on
// the message thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "AudioDeviceChangeListener.h"
#include "CorvaneAudioDeviceManager.h"
#include "DefaultPlaybackDeviceListener.h"
#include "NativeMac.h"
#include "PlaybackTestSupport.h"

using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;
using Reason = AudioDeviceChangeListener::ChangeReason;

namespace {

// Fixture that raises device notifications off the message thread and counts the log lines they
// leave. Tests raise a change with notify, which leaves the handlers queued, then pump messages
// until the expected calls have arrived.
class DeviceChangeTest : public playbacktest::PlaybackTest {
 protected:
  // The thread is joined before returning, so the callback has finished and its pointer into the
  // by-value vector stayed valid throughout. Handlers it posted are still waiting, because the
  // calling thread has not pumped yet.
  static void notify(std::vector<AudioDeviceProperty> properties) {
    std::thread([&] {
      audioDeviceCallback(0, static_cast<std::uint32_t>(properties.size()), properties.data(), nullptr);
    }).join();
  }
  long count(const std::string& text) {
    const auto texts = loggedTexts();
    return std::count(texts.begin(), texts.end(), text);
  }
};

TEST_F(DeviceChangeTest, ANotificationNamingSeveralDefaultPropertiesGivesOneCall) {
  DefaultPlaybackDeviceListener listener;
  int calls = 0;
  listener.onDefaultDeviceChanged = [&] { ++calls; };
  notify({AudioDeviceProperty::Other, AudioDeviceProperty::DefaultOutputDevice,
          AudioDeviceProperty::DefaultInputDevice});
  EXPECT_EQ(calls, 0);  // only on the message thread, when it is pumped
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }, 2000));
  // Pumping goes on after the first call: a second one, posted for the other default property,
  // would arrive here and break the count of 1.
  pumpFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("Default input or output device changed"), 1);
}

TEST_F(DeviceChangeTest, ANotificationForAnotherPropertyIsIgnored) {
  DefaultPlaybackDeviceListener listener;
  int calls = 0;
  listener.onDefaultDeviceChanged = [&] { ++calls; };
  notify({AudioDeviceProperty::Other});
  // There is no call to wait for, so this pumps for a fixed time; checking at once would pass even
  // with a call still queued.
  pumpFor(50);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(count("Default input or output device changed"), 0);
}

TEST_F(DeviceChangeTest, AfterTheListenerIsGoneANotificationIsLoggedAndItsPostDoesNothing) {
  int calls = 0;
  {
    DefaultPlaybackDeviceListener listener;
    listener.onDefaultDeviceChanged = [&] { ++calls; };
    notify({AudioDeviceProperty::DefaultOutputDevice});
  }
  // The first notification was posted while the listener lived, this one with none left. Nothing
  // was pumped in between, so the first post also runs after the destruction, when it must not
  // touch the listener.
  notify({AudioDeviceProperty::DefaultOutputDevice});
  pumpFor(50);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(count("Default input or output device changed"), 2);
}

// Every live listener hears every change, whichever of them was built last
// or destroyed first.
TEST_F(DeviceChangeTest, EveryLiveListenerHearsEachChangeOnceAndDestroyingTheNewestLeavesTheOlderListening) {
  DefaultPlaybackDeviceListener older;
  int olderCalls = 0;
  older.onDefaultDeviceChanged = [&] { ++olderCalls; };
  // Held by pointer so that it can be destroyed in mid-test while the older one stays registered.
  auto newer = std::make_unique<DefaultPlaybackDeviceListener>();
  int newerCalls = 0;
  newer->onDefaultDeviceChanged = [&] { ++newerCalls; };

  notify({AudioDeviceProperty::DefaultOutputDevice});
  ASSERT_TRUE(pumpUntil([&] { return olderCalls == 1 && newerCalls == 1; }, 2000));

  newer.reset();
  notify({AudioDeviceProperty::DefaultInputDevice});
  ASSERT_TRUE(pumpUntil([&] { return olderCalls == 2; }, 2000));
  pumpFor(50);
  EXPECT_EQ(olderCalls, 2);
  EXPECT_EQ(newerCalls, 1);
  // Two changes give two lines although three handler calls were made: the line is written per
  // notification, not per listener.
  EXPECT_EQ(count("Default input or output device changed"), 2);
}

TEST_F(DeviceChangeTest, AChangeFromAWorkerThreadRunsOnceOnTheMessageThreadWithItsReason) {
  CorvaneAudioDeviceManager manager;
  AudioDeviceChangeListener listener(manager);
  std::vector<Reason> reasons;
  bool onMessageThread = false;
  listener.onChange = [&](Reason reason) {
    reasons.push_back(reason);
    onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
  };
  std::thread([&] { listener.handleChange(Reason::DefaultDeviceChanged); }).join();
  // The worker has already been joined, so an empty list shows that its call only posted; running
  // the handler inline would have filled it.
  EXPECT_TRUE(reasons.empty());
  ASSERT_TRUE(pumpUntil([&] { return !reasons.empty(); }, 2000));
  pumpFor(50);
  EXPECT_EQ(reasons, std::vector<Reason>{Reason::DefaultDeviceChanged});
  EXPECT_TRUE(onMessageThread);
  EXPECT_EQ(count("External audio device change callback"), 1);
  EXPECT_EQ(count("function called on a background thread"), 1);
}

TEST_F(DeviceChangeTest, ManagerBroadcastsAndDefaultChangesArriveWithTheirReasons) {
  CorvaneAudioDeviceManager manager;
  AudioDeviceChangeListener listener(manager);
  std::vector<Reason> reasons;
  listener.onChange = [&](Reason reason) { reasons.push_back(reason); };
  manager.sendChangeMessage();
  // Waiting for the broadcast before raising the next change fixes the order of the two reasons
  // compared below.
  ASSERT_TRUE(pumpUntil([&] { return reasons.size() == 1; }, 2000));
  notify({AudioDeviceProperty::DefaultOutputDevice});
  ASSERT_TRUE(pumpUntil([&] { return reasons.size() == 2; }, 2000));
  EXPECT_EQ(reasons, (std::vector<Reason>{Reason::DeviceManagerChanged, Reason::DefaultDeviceChanged}));
}

TEST_F(DeviceChangeTest, WithoutAHandlerChangesAreLoggedAndDropped) {
  CorvaneAudioDeviceManager manager;
  {
    AudioDeviceChangeListener listener(manager);
    listener.handleChange(Reason::DeviceManagerChanged);
    std::thread([&] { listener.handleChange(Reason::DeviceManagerChanged); }).join();
  }
  // The post made from the worker finds the listener gone.
  pumpFor(50);
  // One line per call. The worker's line has to come from the call itself, since its post runs
  // after the listener's destruction.
  EXPECT_EQ(count("External audio device change callback"), 2);
}

}  // namespace
