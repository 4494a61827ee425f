// The playback device's lifecycle and real-time path on Virtual devices with
// a manual clock, so block counts are exact.
#include "Playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "PlaybackTestSupport.h"

using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;
using playbacktest::noiseBlock;
using ::testing::Contains;
using ::testing::Not;

// Gives a test hold of a Playback's own mutex. The lock moves to the caller and is released when
// it goes out of scope, so a scope of its own decides how long blocks find the mutex taken.
class PlaybackTesting {
 public:
  static std::unique_lock<std::recursive_mutex> holdLock(Playback& playback) {
    return std::unique_lock<std::recursive_mutex>(playback.playbackMutex);
  }
};

namespace {

// Tallies of what a Playback reported. The callbacks keep a reference to it, so an Events object
// has to outlive the playback it was given to.
struct Events {
  int started = 0;
  int stopped = 0;
  juce::StringArray errors;
  int listChanges = 0;
  int dataNeeded = 0;
};

class PlaybackLifecycleTest : public playbacktest::PlaybackTest {
 protected:
  std::unique_ptr<Playback> makePlayback(Events& events) {
    auto playback = std::make_unique<Playback>();
    playback->onStarted = [&events](const juce::String& text) {
      EXPECT_TRUE(text.isEmpty());
      ++events.started;
    };
    playback->onStopped = [&events] { ++events.stopped; };
    playback->onError = [&events](const juce::String& text) { events.errors.add(text); };
    // Filled before onListChanged is attached, so listChanges counts changes that happen later and
    // not this first fill.
    playback->getDeviceList().updateAudioDeviceList();
    playback->getDeviceList().onListChanged = [&events] { ++events.listChanges; };
    // Attached before any start, since a start already asks for data once.
    playback->setOnDataNeededCallback([&events] { ++events.dataNeeded; });
    return playback;
  }
  // The last field marks a default device; it is false in these requests. An empty name asks for
  // the default device of that direction.
  static AudioDevice virtualDevice(const char* name) { return {virtualaudio::typeName, name, false}; }
  static bool startNamed(Playback& playback, const char* output) {
    return playback.start(virtualDevice(""), virtualDevice(output));
  }
  static bool startDefault(Playback& playback) { return playback.start(virtualDevice(""), virtualDevice("")); }
  long count(const std::string& text) {
    const auto texts = loggedTexts();
    return std::count(texts.begin(), texts.end(), text);
  }
  // Runs a default-device change through the system notification and lets
  // the message thread see it.
  static void moveDefaultOutput(const char* name) {
    virtualaudio::setDefaultOutputDevice(name);
    pumpFor(50);
  }
  // A test's local playback is destroyed before this member, which keeps the references in its
  // callbacks valid.
  Events events;
};

TEST_F(PlaybackLifecycleTest, ADefaultModeStartPlaysOnTheDefaultDeviceAndReportsItAsDefault) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startDefault(*playback));
  EXPECT_EQ(playback->getState(), PlaybackState::Playing);
  EXPECT_EQ(events.started, 1);  // before start returned
  EXPECT_TRUE(virtualaudio::openState("Speakers B").playing);
  // The request held empty names; the devices reported are those SetUp made the defaults, flagged
  // true.
  EXPECT_EQ(playback->getCurrentOutputDevice(), (AudioDevice{"Virtual", "Speakers B", true}));
  EXPECT_EQ(playback->getCurrentInputDevice(), (AudioDevice{"Virtual", "Microphone", true}));
  EXPECT_THAT(loggedTexts(), Contains("Playback is configured to default "));
}

TEST_F(PlaybackLifecycleTest, ANamedStartReportsTheRequestedNamesAsNotDefault) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_TRUE(virtualaudio::openState("Speakers A").playing);
  EXPECT_FALSE(virtualaudio::openState("Speakers B").open);
  EXPECT_EQ(playback->getCurrentOutputDevice(), (AudioDevice{"Virtual", "Speakers A", false}));
  const auto texts = loggedTexts();
  EXPECT_THAT(texts, Contains("Attempting to start audio playback: type='Virtual', input='', output='Speakers A', "
                              "sr='44100'"));
  EXPECT_THAT(texts, Contains("Audio playback starting: type='Virtual' input='' output='Speakers A' sr=44100 bs=512"));
  EXPECT_THAT(texts, Contains("Start audio playback on Speakers A with sr=44100.0 and bs=512"));
}

TEST_F(PlaybackLifecycleTest, WithoutAnyDeviceNoDeviceTypeIsCurrentAndTheCurrentDevicesAreUnknown) {
  virtualaudio::clear();
  auto playback = makePlayback(events);
  EXPECT_FALSE(playback->getCurrentOutputDevice().has_value());
  EXPECT_FALSE(playback->getCurrentInputDevice().has_value());
}

TEST_F(PlaybackLifecycleTest, FailedStartsReportTheirErrorAndLeaveTheStateError) {
  struct Case {
    const char* type;
    const char* output;
    juce::String error;
    // The framework keeps a device it opened for a start that then fails.
    bool leftOpen;
  };
  virtualaudio::DeviceSpec busy;
  busy.name = "Busy";
  busy.openError = "The device is in use";
  virtualaudio::addDevice(busy);
  pumpFor(20);
  virtualaudio::DeviceSpec rateless;
  rateless.name = "Rateless";
  // Such a device can be opened but reports a rate of 0, which comes to light after opening. That
  // is why this case leaves it open while the other two do not.
  rateless.sampleRates.clear();
  rateless.currentSampleRate = 0;
  virtualaudio::addDevice(rateless);
  pumpFor(20);
  const Case cases[] = {
      {"Nonexistent", "Speakers A", "AudioDevice type \"Nonexistent\" does not exist", false},
      {"Virtual", "Busy", "The device is in use", false},
      {"Virtual", "Rateless", "Cannot start audio playback, the device reports a samplerate or buffersize of 0", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own playback and tallies, so an earlier Error state or message cannot
    // pass for the result of a later one.
    Events caseEvents;
    auto playback = makePlayback(caseEvents);
    EXPECT_FALSE(playback->start({c.type, "", false}, {c.type, c.output, false}));
    EXPECT_EQ(playback->getState(), PlaybackState::Error);
    EXPECT_EQ(caseEvents.errors, juce::StringArray(c.error));
    EXPECT_EQ(caseEvents.started, 0);
    EXPECT_EQ(virtualaudio::openState(c.output).open, c.leftOpen) << c.output;
  }
  const auto texts = loggedTexts();
  EXPECT_THAT(texts, Contains("AudioDevice type \"Nonexistent\" does not exist"));
  EXPECT_THAT(texts, Contains("The device is in use"));
  EXPECT_THAT(texts, Contains("Failed to initialize audio callback"));
}

TEST_F(PlaybackLifecycleTest, StopEndsInStoppedWithoutADeviceAndInIdleAfterOneStoppedCallWithOne) {
  auto playback = makePlayback(events);
  // With no device there is no running playback to report as stopped, so onStopped stays silent
  // and the state is Stopped. The second stop below closes a running device, is reported once and
  // ends in Idle.
  playback->stop();
  EXPECT_EQ(playback->getState(), PlaybackState::Stopped);
  EXPECT_EQ(events.stopped, 0);

  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  playback->stop();
  EXPECT_EQ(playback->getState(), PlaybackState::Idle);
  EXPECT_EQ(events.stopped, 1);
  EXPECT_FALSE(virtualaudio::openState("Speakers A").open);
  EXPECT_THAT(loggedTexts(), Contains("Audio playback stopped"));
}

// The framework reopens the device for the second start, which announces
// itself like the first.
TEST_F(PlaybackLifecycleTest, ASecondStartWithoutAStopPlaysAgain) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  // No stop comes in between, so onStarted has to come a second time, and the push shows that the
  // reopened device takes audio.
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_EQ(playback->getState(), PlaybackState::Playing);
  EXPECT_EQ(events.started, 2);
  EXPECT_TRUE(playback->pushAudio(noiseBlock(2048)));
}

TEST_F(PlaybackLifecycleTest, PushesAreRefusedUntilPlayingAndTheFifoKeepsOneSlotFree) {
  auto playback = makePlayback(events);
  EXPECT_FALSE(playback->pushAudio(noiseBlock(2048)));
  EXPECT_THAT(loggedTexts(), Contains("Sending audio to the playback device while paused!"));
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_TRUE(playback->pushAudio(noiseBlock(2048)));
  EXPECT_TRUE(playback->pushAudio(noiseBlock(2048)));
  EXPECT_TRUE(playback->pushAudio(noiseBlock(2048)));
  // Three blocks make 6144 ready; a fourth would reach 8192, one more than the 8191 the FIFO
  // holds, and is refused whole.
  EXPECT_FALSE(playback->pushAudio(noiseBlock(2048)));
  EXPECT_EQ(playback->getResampler().getNumReady(), 6144);

  // A block of this length would not fit either, so the logged text is what shows that the channel
  // count was the reason.
  juce::AudioBuffer<float> mono(1, 2048);
  mono.clear();
  EXPECT_FALSE(playback->pushAudio(mono));
  EXPECT_THAT(loggedTexts(), Contains("Invalid audio data channel count (1)"));
  EXPECT_EQ(playback->getResampler().getNumReady(), 6144);
}

// What the device rendered is the pushed audio one frame late, bit for bit;
// blocks that find too little in the FIFO are silent and each counts once,
// over the playback's whole life.
TEST_F(PlaybackLifecycleTest, TheDevicePlaysPushedAudioExactlyAndCountsEveryMissedBlock) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_EQ(events.dataNeeded, 1);  // asked once by the start
  const auto input = noiseBlock(2048);
  ASSERT_TRUE(playback->pushAudio(input));
  // 2048 frames fill four blocks of 512, so the last two of the six are missed. The FIFO stays
  // under 4096 frames after every block, so each of them asks for data: 1 + 6 = 7.
  ASSERT_EQ(virtualaudio::step("Speakers A", 6), 6);
  EXPECT_EQ(playback->getMissedBufferCount(), 2);
  EXPECT_EQ(events.dataNeeded, 7);

  const juce::AudioBuffer<float> played = virtualaudio::capturedAudio("Speakers A");
  ASSERT_EQ(played.getNumSamples(), 6 * 512);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(played.getSample(c, 0), 0.0f);
    for (int i = 1; i < 2048; ++i) ASSERT_EQ(played.getSample(c, i), input.getSample(c, i - 1)) << i;
    // The last pushed frame is still held by the interpolation; the rest is
    // the silence of the two missed blocks.
    for (int i = 2048; i < 6 * 512; ++i) ASSERT_EQ(played.getSample(c, i), 0.0f) << i;
  }

  playback->stop();
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  // The FIFO is empty after the new start, so these three blocks are missed and add to the earlier
  // two.
  ASSERT_EQ(virtualaudio::step("Speakers A", 3), 3);
  EXPECT_EQ(playback->getMissedBufferCount(), 5);
}

// A block that finds the playback's lock taken is as silent to the listener
// as one that finds the FIFO short, so it counts the same.
TEST_F(PlaybackLifecycleTest, ABlockThatFindsTheLockTakenIsSilentAndCountedAsMissed) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(playback->pushAudio(noiseBlock(2048, i * 2048)));
  {
    // The mutex is recursive and would let its owner in again, so the test relies on step()
    // rendering on a thread other than this one. The inner scope gives the mutex back before the
    // next blocks.
    const auto held = PlaybackTesting::holdLock(*playback);
    ASSERT_EQ(virtualaudio::step("Speakers A", 2), 2);
  }
  EXPECT_EQ(playback->getMissedBufferCount(), 2);
  EXPECT_EQ(playback->getResampler().getNumReady(), 6144);
  ASSERT_EQ(virtualaudio::step("Speakers A", 2), 2);
  EXPECT_EQ(playback->getMissedBufferCount(), 2);
  // The blocks that could not lock took nothing from the FIFO; the two after the release took 512
  // frames each.
  EXPECT_EQ(playback->getResampler().getNumReady(), 6144 - 1024);
  EXPECT_EQ(count("Waiting for processing lock"), 2);

  const juce::AudioBuffer<float> played = virtualaudio::capturedAudio("Speakers A");
  ASSERT_EQ(played.getNumSamples(), 4 * 512);
  const auto first = noiseBlock(2048);
  // Frames 0 to 1023 are the two locked-out blocks and frame 1024 is the resampler's one-frame
  // delay, so input frame 0 comes out at 1025.
  for (int i = 0; i <= 1024; ++i) ASSERT_EQ(played.getSample(0, i), 0.0f) << i;
  for (int i = 1025; i < 2048; ++i) ASSERT_EQ(played.getSample(0, i), first.getSample(0, i - 1025)) << i;
}

TEST_F(PlaybackLifecycleTest, PushedAudioBeforeAStartIsDiscardedByIt) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  ASSERT_TRUE(playback->pushAudio(noiseBlock(2048)));
  playback->stop();
  // stop() leaves the frames in the FIFO; it is the next start that empties it.
  EXPECT_EQ(playback->getResampler().getNumReady(), 2048);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_EQ(playback->getResampler().getNumReady(), 0);
}

TEST_F(PlaybackLifecycleTest, ADeviceErrorReachesOnErrorOnTheMessageThreadAndSilencesTheDevice) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  ASSERT_TRUE(playback->pushAudio(noiseBlock(2048)));
  bool errorOnMessageThread = false;
  playback->onError = [&](const juce::String& text) {
    events.errors.add(text);
    errorOnMessageThread = juce::MessageManager::existsAndIsCurrentThread();
  };
  ASSERT_TRUE(virtualaudio::raiseDeviceError("Speakers A", "Stream underrun in the driver"));
  ASSERT_TRUE(pumpUntil([&] { return !events.errors.isEmpty(); }, 2000));
  EXPECT_EQ(events.errors, juce::StringArray("Stream underrun in the driver"));
  EXPECT_TRUE(errorOnMessageThread);
  EXPECT_EQ(playback->getState(), PlaybackState::Error);
  EXPECT_THAT(loggedTexts(), Contains("Audio device error: Stream underrun in the driver"));

  // Remembers how much was captured so far, so the check covers just the blocks rendered after the
  // error. The device keeps asking for blocks and gets silence, while the FIFO keeps its 2048
  // frames.
  const int before = virtualaudio::capturedAudio("Speakers A").getNumSamples();
  ASSERT_EQ(virtualaudio::step("Speakers A", 2), 2);
  const auto played = virtualaudio::capturedAudio("Speakers A");
  for (int i = before; i < played.getNumSamples(); ++i) ASSERT_EQ(played.getSample(0, i), 0.0f);
  EXPECT_EQ(playback->getResampler().getNumReady(), 2048);
  EXPECT_FALSE(playback->pushAudio(noiseBlock(2048)));
}

TEST_F(PlaybackLifecycleTest, ADeviceThatVanishesWhilePlayingStopsByItselfAndTheListFollows) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  virtualaudio::removeDevice("Speakers A");
  // The end of the playback and the shorter device list are reported through separate callbacks,
  // so both are awaited.
  ASSERT_TRUE(pumpUntil([&] { return events.stopped == 1 && events.listChanges == 1; }, 3000));
  // StoppedByDevice keeps this apart from a requested stop, which ends in Idle or Stopped.
  EXPECT_EQ(playback->getState(), PlaybackState::StoppedByDevice);
  EXPECT_EQ(playback->getDeviceList().getOutputDevices(), (std::vector<AudioDevice>{{"Virtual", "Speakers B", true}}));
  EXPECT_FALSE(playback->pushAudio(noiseBlock(2048)));
  const auto texts = loggedTexts();
  EXPECT_THAT(texts, Contains("Audio playback was automatically stopped"));
  EXPECT_THAT(texts, Not(Contains("Restarting audio playback...")));
}

// The default device moves 999 ms and 1000 ms after the start.
TEST_F(PlaybackLifecycleTest, ADefaultChangeRestartsOnlyFromOneSecondAfterTheStart) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startDefault(*playback));
  pumpFor(50);
  // The start took place at 1000000, so 999 ms have passed: the change is ignored for restarting,
  // yet the device list still takes up the new default.
  setWallClock(1'000'999);
  moveDefaultOutput("Speakers A");
  EXPECT_EQ(playback->getState(), PlaybackState::Playing);
  EXPECT_TRUE(virtualaudio::openState("Speakers B").playing);
  // At least one, as a single change may be announced more than once.
  EXPECT_GE(count("Ignored audio device change shortly after starting playback"), 1);
  EXPECT_EQ(playback->getDeviceList().getDefaultOutputDevice(), (AudioDevice{"Virtual", "Speakers A", true}));

  setWallClock(1'001'000);
  // The default is already Speakers A, so it has to leave and return to change at all. The first
  // move, exactly 1000 ms after the start, sets off the restart; the second finds the state
  // Restarting and adds none. Each move pumps for 50 ms, so both fall well inside the 300 ms
  // delay.
  moveDefaultOutput("Speakers B");
  moveDefaultOutput("Speakers A");
  EXPECT_EQ(playback->getState(), PlaybackState::Restarting);
  EXPECT_EQ(count("Restarting audio playback..."), 1);
  EXPECT_FALSE(virtualaudio::openState("Speakers B").open);
  // The restart's start comes 300 ms later, in default mode again, so it
  // follows the new default.
  ASSERT_TRUE(pumpUntil([&] { return playback->getState() == PlaybackState::Playing; }, 2000));
  EXPECT_TRUE(virtualaudio::openState("Speakers A").playing);
  EXPECT_EQ(events.started, 2);
  EXPECT_EQ(playback->getCurrentOutputDevice(), (AudioDevice{"Virtual", "Speakers A", true}));
}

TEST_F(PlaybackLifecycleTest, ANamedPlaybackRestartsOnItsOwnDevice) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  setWallClock(1'005'000);
  // The default moves onto the very device being played. The restart still goes by the name first
  // requested, so the device is reported as not default afterwards.
  moveDefaultOutput("Speakers A");
  ASSERT_TRUE(pumpUntil([&] { return events.started == 2; }, 2000));
  EXPECT_TRUE(virtualaudio::openState("Speakers A").playing);
  EXPECT_EQ(playback->getCurrentOutputDevice(), (AudioDevice{"Virtual", "Speakers A", false}));
}

TEST_F(PlaybackLifecycleTest, ADeviceManagerBroadcastNeverRestartsButRefreshesTheList) {
  auto playback = makePlayback(events);
  ASSERT_TRUE(startDefault(*playback));
  // This is 100 seconds after the start, so the one-second limit cannot be what holds a restart
  // back.
  setWallClock(1'100'000);
  virtualaudio::DeviceSpec headphones;
  headphones.name = "Headphones";
  virtualaudio::addDevice(headphones);
  ASSERT_TRUE(pumpUntil([&] { return events.listChanges == 1; }, 2000));
  // Longer than the 300 ms restart delay, so a scheduled restart would have shown itself by now.
  pumpFor(400);
  EXPECT_EQ(playback->getState(), PlaybackState::Playing);
  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(count("Restarting audio playback..."), 0);
}

TEST_F(PlaybackLifecycleTest, ARestartIsIgnoredUnlessPlayingOrStoppedByTheDevice) {
  // Requests a restart and returns how often the refusal for that state number has been logged.
  // Each case below is in a different state, so each expects exactly 1: 0 is Stopped, 1 Idle, 2
  // Restarting and 5 Error.
  const auto logsIgnored = [&](Playback& playback, int state) {
    playback.restartAudioDeviceIfNeeded();
    return count("Ignore restart request with state: " + std::to_string(state));
  };
  auto idle = makePlayback(events);
  EXPECT_EQ(logsIgnored(*idle, 1), 1);
  auto stopped = makePlayback(events);
  stopped->stop();
  EXPECT_EQ(logsIgnored(*stopped, 0), 1);
  auto failed = makePlayback(events);
  failed->start({"Nonexistent", "", false}, {"Nonexistent", "", false});
  EXPECT_EQ(logsIgnored(*failed, 5), 1);
  auto restarting = makePlayback(events);
  ASSERT_TRUE(startNamed(*restarting, "Speakers A"));
  // The first request, made while Playing, is accepted; the second meets Restarting and is
  // refused, leaving one restart in the log.
  restarting->restartAudioDeviceIfNeeded();
  EXPECT_EQ(restarting->getState(), PlaybackState::Restarting);
  EXPECT_EQ(logsIgnored(*restarting, 2), 1);
  EXPECT_EQ(count("Restarting audio playback..."), 1);
  // The delayed restart runs before the test ends, so no timer of it is
  // still pending when the process goes.
  pumpFor(500);
  EXPECT_EQ(restarting->getState(), PlaybackState::Playing);
}

TEST_F(PlaybackLifecycleTest, AStopOrTheEndOfThePlaybackWithinTheDelayCancelsTheRestart) {
  auto stopped = makePlayback(events);
  ASSERT_TRUE(startNamed(*stopped, "Speakers A"));
  stopped->restartAudioDeviceIfNeeded();
  // The restart request has already closed the device, so this stop ends in Stopped and not in
  // Idle. It has to call off the waiting start too, which the 500 ms of pumping would otherwise
  // let run.
  stopped->stop();
  pumpFor(500);
  EXPECT_EQ(stopped->getState(), PlaybackState::Stopped);
  EXPECT_FALSE(virtualaudio::openState("Speakers A").open);

  Events destroyedEvents;
  auto destroyed = makePlayback(destroyedEvents);
  ASSERT_TRUE(startNamed(*destroyed, "Speakers A"));
  destroyed->restartAudioDeviceIfNeeded();
  // The playback goes while its start is still waiting; the delayed call must not touch the
  // destroyed object or open the device.
  destroyed.reset();
  pumpFor(500);
  EXPECT_FALSE(virtualaudio::openState("Speakers A").open);
  EXPECT_EQ(destroyedEvents.started, 1);
}

// Default-device changes reach every live playback, whichever was built
// last or destroyed first.
TEST_F(PlaybackLifecycleTest, EveryLivePlaybackFollowsDefaultChangesAfterTheNewestIsDestroyed) {
  virtualaudio::DeviceSpec c;
  c.name = "Speakers C";
  virtualaudio::addDevice(c);
  pumpFor(20);
  Events olderEvents, newerEvents;
  auto older = makePlayback(olderEvents);
  auto newer = makePlayback(newerEvents);
  ASSERT_TRUE(startNamed(*older, "Speakers A"));
  // On a device of its own, so that what happens to Speakers A below comes from the older
  // playback.
  ASSERT_TRUE(startNamed(*newer, "Speakers C"));
  newer.reset();
  setWallClock(1'010'000);
  moveDefaultOutput("Speakers A");
  ASSERT_TRUE(pumpUntil([&] { return olderEvents.started == 2; }, 2000));
  EXPECT_TRUE(virtualaudio::openState("Speakers A").playing);
}

TEST_F(PlaybackLifecycleTest, TheDataCallbackIsSetOnceAndAnEmptyPostedFunctionIsRefused) {
  auto playback = makePlayback(events);
  int second = 0;
  // The second setter is refused: the first callback stays in use and hears the start, the new one
  // hears nothing.
  playback->setOnDataNeededCallback([&] { ++second; });
  playback->invokeOnMessageThread(nullptr);
  ASSERT_TRUE(startNamed(*playback, "Speakers A"));
  EXPECT_EQ(events.dataNeeded, 1);
  EXPECT_EQ(second, 0);
  const auto texts = loggedTexts();
  EXPECT_THAT(texts, Contains("Callback already set!"));
  EXPECT_THAT(texts, Contains("Function is invalid"));
}

TEST_F(PlaybackLifecycleTest, APlaybackBuiltOffTheMessageThreadHearsNoDeviceChanges) {
  std::unique_ptr<Playback> playback;
  // Joined at once, so the object is complete and handed back to this thread before use. The wrong
  // thread is logged, and construction still finishes.
  std::thread([&] { playback = std::make_unique<Playback>(); }).join();
  EXPECT_THAT(loggedTexts(), Contains("Cannot initialize Playback class"));
  // The list can still be filled by hand; what is missing is the notice of later changes.
  playback->getDeviceList().updateAudioDeviceList();
  int changes = 0;
  playback->getDeviceList().onListChanged = [&] { ++changes; };
  virtualaudio::DeviceSpec headphones;
  headphones.name = "Headphones";
  virtualaudio::addDevice(headphones);
  pumpFor(200);
  EXPECT_EQ(changes, 0);
}

TEST_F(PlaybackLifecycleTest, AtFortyEightKilohertzTheDeviceTakesWhatItsBlocksNeed) {
  virtualaudio::DeviceSpec studio;
  studio.name = "Studio";
  studio.currentSampleRate = 48000.0;
  virtualaudio::addDevice(studio);
  pumpFor(20);
  auto playback = makePlayback(events);
  ASSERT_TRUE(startNamed(*playback, "Studio"));
  EXPECT_EQ(virtualaudio::openState("Studio").sampleRate, 48000.0);
  ASSERT_TRUE(playback->pushAudio(noiseBlock(2048)));
  ASSERT_EQ(virtualaudio::step("Studio", 1), 1);
  // 512 * 44100 / 48000 = 470.4, so the first block takes 471 frames and 1577 remain.
  EXPECT_EQ(playback->getResampler().getNumReady(), 2048 - 471);
  EXPECT_THAT(loggedTexts(), Contains("Resampling settings: ratio=1.09 inputbs=471"));
}

}  // namespace
