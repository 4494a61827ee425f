// The lanes and the engine on the VST3 test bundles, in process and through
// the test plug-in host in a child process, with the test as the framework's
// message thread.
#include "CorvaneEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "LogTestSupport.h"
#include "PluginScanDirectory.h"
#include "PluginTestSupport.h"
#include "RemotePluginHostSetting.h"
#include "RemoteTestSupport.h"

namespace {

using corvane::testing::HostProcess;
using corvane::testing::testPluginHost;
using mixloom::LogLevel;
using mixloom::testing::describeTestPlugin;
using mixloom::testing::impulseBlock;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::playheadAt;
using mixloom::testing::countEntries;
using mixloom::testing::singleLineEntries;

// Loops below index the blocks of impulseBlock up to this size, so the two lengths have to agree.
constexpr int blockSize = 2048;

// Gives each test a fresh engine, a DEBUG log file to count lines in, and no remote host port.
// Lanes come into being on first use, so a test decides whether a lane is local or remote by
// setting the port before it first touches that lane.
class Engine : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("engine.log", LogLevel::DEBUG);
    remotePluginHostPort.reset();
  }
  void TearDown() override {
    // The engine goes first, while the logger still runs and the port is still as the test left
    // it.
    engine.reset();
    remotePluginHostPort.reset();
    LoggerFileTest::TearDown();
  }

  // Loads a test plug-in and switches it on. A helper that returns a value can't use ASSERT, so a
  // failed load carries on with the null id instead of reading an empty optional.
  PluginInstanceId load(size_t lane, const juce::String& product) {
    const auto result = engine->loadPlugin(lane, describeTestPlugin(product), std::nullopt);
    EXPECT_EQ(result.errorMessage, "") << product;
    const auto id = result.pluginId.value_or(juce::Uuid::null());
    EXPECT_EQ(engine->enablePluginProcessing(lane, id, true).errorMessage, "");
    return id;
  }

  // Blocks of the lane one after another, as one signal.
  std::vector<float> run(size_t lane, std::vector<juce::AudioBuffer<float>> blocks, int channel = 0) {
    std::vector<float> out;
    for (auto& block : blocks) {
      // The block is processed in place, so the samples collected next are the lane's output.
      // Sample i of block b lands at b * 2048 + i in the result.
      engine->processAudio(lane, block, playheadAt(position));
      for (int i = 0; i < block.getNumSamples(); ++i) out.push_back(block.getSample(channel, i));
    }
    return out;
  }

  // Index of the first sample whose magnitude exceeds the threshold, counted from the start of the
  // joined signal, or -1 if there is none.
  static int firstAbove(const std::vector<float>& signal, float threshold) {
    for (size_t i = 0; i < signal.size(); ++i)
      if (std::abs(signal[i]) > threshold) return static_cast<int>(i);
    return -1;
  }

  // Runs blocks without an impulse, all of one lane's before the next lane's. This creates lanes
  // that don't exist yet and lets processors that report latency only after running do so.
  void warmUp(std::initializer_list<size_t> laneIndices, int blocks = 4) {
    for (size_t lane : laneIndices) run(lane, std::vector<juce::AudioBuffer<float>>(blocks, impulseBlock(-1)));
  }

  int countLogged(LogLevel level, const std::string& text) { return countEntries(logPath, level, text); }

  // Built with the fixture, before SetUp opens the log. A pointer, so that a test can destroy the
  // engine before its own end.
  std::unique_ptr<CorvaneEngine> engine = std::make_unique<CorvaneEngine>();
  juce::int64 position = 0;
};

// Lane 0 has nothing of its own, lane 1 a plug-in of 512 samples and lane 2,
// the master, its limiter (1023 samples once it has run).
TEST_F(Engine, NonMasterLanesComeOutAlignedWithTheSlowestOfThem) {
  load(1, "Mixloom Test Latency 512");
  engine->setParameters(2, {{IDs::production_effects_limiter_enabled, {}, 1.0f, juce::Uuid::null()}});
  // Lane 0 has no plug-in and no settings, so it has to be created explicitly to take part in the
  // alignment.
  engine->getOrCreateCorvaneInstance(0);
  // An enabled limiter that has not run yet adds nothing.
  EXPECT_EQ(engine->initializeProcessAudio(2).masterLatency, 0);
  warmUp({0, 1, 2});

  // The mixer latency is the largest among the lanes other than the master (here max(0, 512)); the
  // master's own is reported apart and doesn't push the others back.
  const LatencyPair latencies = engine->initializeProcessAudio(2);
  EXPECT_EQ(latencies.mixerLatency, 512);
  EXPECT_EQ(latencies.masterLatency, 1023);
  const auto& delays = engine->getLatencyCompensator().delays;
  ASSERT_EQ(delays.size(), 2u);
  // Each lane waits for the difference to the slowest: 512 - 0 for lane 0 and 512 - 512 for lane
  // 1. The master has no entry at all, rather than one of zero.
  EXPECT_EQ(delays.at(0)->getDelay(), 512);
  EXPECT_EQ(delays.at(1)->getDelay(), 0);
  EXPECT_EQ(delays.count(2), 0u);

  const int at = 100;
  const auto impulseThenSilence = [] { return std::vector{impulseBlock(at), impulseBlock(-1), impulseBlock(-1)}; };
  // The impulse at 100 comes out at 612 on both lanes, though lane 0 gets there by its delay and
  // lane 1 by its plug-in. The master's comes out at 1123.
  EXPECT_EQ(firstAbove(run(0, impulseThenSilence()), 0.5f), at + 512);
  EXPECT_EQ(firstAbove(run(1, impulseThenSilence()), 0.5f), at + 512);
  EXPECT_EQ(firstAbove(run(2, impulseThenSilence()), 0.5f), at + 1023);

  // The figure is a sum over lanes, each limited to 0 .. 100 percent first, so several busy lanes
  // can exceed 100. It is above zero here because the lanes have already processed blocks.
  double expected = 0.0;
  for (const auto& [index, lane] : engine->getLanes())
    expected += juce::jlimit(0.0, 1.0, lane->loadMeasurer.getLoadAsProportion()) * 100.0;
  EXPECT_GT(expected, 0.0);
  EXPECT_FLOAT_EQ(engine->getProcessingPerformance(), static_cast<float>(expected));

  // An unchanged round leaves the rings alone: a second impulse lines up again.
  EXPECT_EQ(engine->initializeProcessAudio(2).mixerLatency, 512);
  EXPECT_EQ(firstAbove(run(0, impulseThenSilence()), 0.5f), at + 512);
}

TEST_F(Engine, MovingTheMasterRealignsWithoutResetAndLeavesTheNewMasterUndelayed) {
  load(1, "Mixloom Test Latency 512");
  engine->getOrCreateCorvaneInstance(0);
  engine->getOrCreateCorvaneInstance(2);
  warmUp({0, 1, 2});
  EXPECT_EQ(engine->initializeProcessAudio(2).mixerLatency, 512);
  // One more block each with the new delays in place, so the master moves while lane 0's delay is
  // in use.
  warmUp({0, 1, 2}, 1);

  // Lane 0 was delayed by 512; as the master it must not be delayed at all,
  // and lanes 1 and 2 stay aligned with each other.
  const LatencyPair moved = engine->initializeProcessAudio(0);
  // With lane 0 as master, the slowest of the rest is still lane 1 at 512, and lane 2 now needs
  // the delay that lane 0 loses.
  EXPECT_EQ(moved.mixerLatency, 512);
  EXPECT_EQ(moved.masterLatency, 0);
  EXPECT_EQ(engine->getLatencyCompensator().delays.count(0), 0u);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Latency was incorrectly configured"), 0);

  const int at = 300;
  const auto impulseThenSilence = [] { return std::vector{impulseBlock(at), impulseBlock(-1)}; };
  // The impulse at 300 stays at 300 on the new master and comes out at 812 on the other two.
  EXPECT_EQ(firstAbove(run(0, impulseThenSilence()), 0.5f), at);
  EXPECT_EQ(firstAbove(run(1, impulseThenSilence()), 0.5f), at + 512);
  EXPECT_EQ(firstAbove(run(2, impulseThenSilence()), 0.5f), at + 512);
}

TEST_F(Engine, AMasterIndexOfNoLaneDelaysEveryLane) {
  load(1, "Mixloom Test Latency 512");
  engine->getOrCreateCorvaneInstance(0);
  // No lane has index -1, so both lanes get a delay entry and the master latency is 0. No warm-up
  // is needed: the plug-in's latency counts as soon as it is loaded.
  const LatencyPair latencies = engine->initializeProcessAudio(-1);
  EXPECT_EQ(latencies.mixerLatency, 512);
  EXPECT_EQ(latencies.masterLatency, 0);
  EXPECT_EQ(engine->getLatencyCompensator().delays.size(), 2u);
}

TEST_F(Engine, NanAndInfiniteSamplesAreCleanedAndReported) {
  auto block = impulseBlock(-1);
  // One kind of bad value per channel, with both signs of infinity in the second, to show that
  // reports go by kind and not by sample.
  block.setSample(0, 10, std::numeric_limits<float>::quiet_NaN());
  block.setSample(1, 20, std::numeric_limits<float>::infinity());
  block.setSample(1, 30, -std::numeric_limits<float>::infinity());
  block.setSample(0, 40, 0.25f);
  engine->processAudio(4, block, playheadAt(0));
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < blockSize; ++i) ASSERT_TRUE(std::isfinite(block.getSample(channel, i))) << channel << " " << i;

  const auto lines = singleLineEntries(logPath);
  std::vector<std::string> reports;
  for (const auto& line : lines)
    if (line.caller == "removeInvalidAudioValues") reports.push_back(line.text);
  // Three bad samples give two lines, NaN before inf. The exact match also shows that nothing was
  // left for a later stage to report.
  EXPECT_EQ(reports, (std::vector<std::string>{"Encountered NaN values during pre-processing (Lane 4)",
                                                "Encountered inf values during pre-processing (Lane 4)"}));
}

TEST_F(Engine, NonFiniteOutputOfTheChainIsCleanedAfterIt) {
  Corvane& lane = engine->getOrCreateCorvaneInstance(0);
  auto block = impulseBlock(-1);
  block.setSample(0, 5, std::numeric_limits<float>::quiet_NaN());
  // Called directly, so the test needs no plug-in that produces NaN. The second argument is the
  // stage name that appears in the log line.
  lane.removeInvalidAudioValues(block, "post-processing");
  EXPECT_EQ(block.getSample(0, 5), 0.0f);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Encountered NaN values during post-processing (Lane 0)"), 1);
}

TEST_F(Engine, ALaneIsCreatedOnFirstUseAndLogsItsGroup) {
  // processAudio changes its block, so it can't take a temporary directly. Dereferencing the
  // unique_ptr gives an object it can modify, which lives until the end of this statement.
  const ProcessingGains gains = engine->processAudio(3, *std::make_unique<juce::AudioBuffer<float>>(impulseBlock(-1)),
                                                     playheadAt(0));
  EXPECT_EQ(gains.limiterOutputGain, -100.0f);
  EXPECT_EQ(gains.trackCompressorOutputGain, -100.0f);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Creating corvane object for lane 3"), 1);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Created corvane object for lane 3"), 1);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Using local plugin group"), 1);
  // Processing creates the lane but no delay; entries come from initializeProcessAudio.
  EXPECT_TRUE(engine->getLatencyCompensator().delays.empty());
  EXPECT_EQ(engine->getLoopcloudVolume(), 0.0f);
}

// A plug-in meant for the host program never runs in this process instead.
TEST_F(Engine, APortWithoutAHostLeavesTheLaneOnItsRemoteGroupAndLoadsFail) {
  {
    juce::StreamingSocket probe;
    // Port 0 lets the system pick a free port, whose number is noted before the probe closes it
    // again.
    ASSERT_TRUE(probe.createListener(0, "127.0.0.1"));
    remotePluginHostPort = probe.getBoundPort();
  }  // closed: nobody listens there any more
  Corvane& lane = engine->getOrCreateCorvaneInstance(5);
  // The failed connection doesn't switch the lane to its local group, so the load below fails with
  // an error instead of falling back.
  EXPECT_EQ(lane.pluginGroupInUse, lane.remotePluginGroup.get());
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to remote plugin group failed  (Lane 5)"), 1);
  EXPECT_EQ(engine->loadPlugin(5, describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage,
            "Could not reach out of process plugin host");
  EXPECT_TRUE(lane.pluginGroup.getProcessCpuPerformancePerPlugin().empty());
}

TEST_F(Engine, OwnParametersAreClampedAndUnknownIdsSkipped) {
  // A null id addresses the lane's own parameters rather than a plug-in's. The unknown id sits
  // between two known ones to show that it is skipped without stopping the rest: 2.0 becomes 1 and
  // -1.0 becomes 0.
  engine->setParameters(4, {{"track_compressor_amount", {}, 2.0f, juce::Uuid::null()},
                            {"no_such_parameter", {}, 0.3f, juce::Uuid::null()},
                            {IDs::effect_block_dry_wet, {}, -1.0f, juce::Uuid::null()}});
  EXPECT_EQ(engine->getParameterValue(4, juce::Uuid::null(), "track_compressor_amount"), 1.0f);
  EXPECT_EQ(engine->getParameterValue(4, juce::Uuid::null(), IDs::effect_block_dry_wet), 0.0f);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Failed to set parameter for no_such_parameter (Lane 4)"), 1);
  // An unknown id reads as 0, which a real parameter can also hold; the log line tells them apart.
  EXPECT_EQ(engine->getParameterValue(4, juce::Uuid::null(), "missing"), 0.0f);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Failed to get parameter value for missing (Lane 4)"), 1);

  // Type 1 has no layout and gives null, so callers have to check the result; 0, 2 and 3 point
  // into the lane itself.
  EXPECT_EQ(engine->getParameterLayout(4, 1), nullptr);
  Corvane& lane = engine->getOrCreateCorvaneInstance(4);
  EXPECT_EQ(engine->getParameterLayout(4, 0), &lane.effectBlockLayout);
  EXPECT_EQ(engine->getParameterLayout(4, 2), &lane.productionEffectsLayout);
  EXPECT_EQ(engine->getParameterLayout(4, 3), &lane.transitionEffectsLayout);
}

// The engine's own guard, behind the binding's: NaN passes every clamp (a
// NaN delay time read the delay line two billion samples away).
TEST_F(Engine, NonFiniteValuesAreRefusedAndEveryParameterHoldsItsValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<juce::String> ids{"track_compressor_amount"};
  for (int type : {0, 2, 3})
    for (const auto& parameter : engine->getParameterLayout(0, type)->getParameters()) ids.push_back(parameter->id);
  // The compressor amount plus 17 from the three layouts. A parameter added to a layout fails here
  // until the count is updated.
  ASSERT_EQ(ids.size(), 18u);
  // Lane 100 is clear of the loop below, which uses a new lane for each id and bad value: 3 * 18 =
  // 54, so lanes 1 to 54.
  const PluginInstanceId gain = load(100, "Mixloom Test Gain");
  engine->setParameters(100, {{"gain", {}, 0.25f, gain}});
  const float gainBefore = engine->getParameterValue(100, gain, "gain");
  size_t lane = 1;
  for (const float bad : {nan, inf, -inf}) {
    for (const juce::String& id : ids) {
      // The lane is new, so this is the parameter's starting value and no earlier round has
      // touched it.
      const float before = engine->getParameterValue(lane, juce::Uuid::null(), id);
      // The change beside it still applies.
      engine->setParameters(lane, {{id, {}, bad, juce::Uuid::null()},
                                   {IDs::production_effects_limiter_enabled, {}, 1.0f, juce::Uuid::null()}});
      // When the id is the limiter switch itself, the valid change in the same call sets it to 1
      // after the bad one is refused.
      const float expected = id == IDs::production_effects_limiter_enabled ? 1.0f : before;
      EXPECT_EQ(engine->getParameterValue(lane, juce::Uuid::null(), id), expected) << id << " " << bad;
      // Exactly one line per lane. The closing bracket in the text keeps lane 1 from matching
      // lanes 10 to 19.
      EXPECT_EQ(countLogged(LogLevel::ERROR, ("Refused non-finite value for " + id + " (Lane " + juce::String(lane) + ")").toStdString()), 1) << id;
      auto block = impulseBlock(100);
      // The second round feeds the first one's output back in, so a bad value that lingers in the
      // lane's state has a chance to show.
      for (int round = 0; round < 2; ++round) engine->processAudio(lane, block, playheadAt(round * blockSize));
      EXPECT_EQ(countLogged(LogLevel::ERROR, ("Encountered NaN values during post-processing (Lane " + juce::String(lane) + ")").toStdString()), 0) << id;
      ++lane;
    }
    // Sent under both spellings, so that neither way of naming the plug-in's parameter gets a bad
    // value through.
    engine->setParameters(100, {{"gain", {}, bad, gain}, {"Gain", {}, bad, gain}});
    EXPECT_EQ(engine->getParameterValue(100, gain, "gain"), gainBefore) << bad;
    // The Loopcloud volume holds its value too.
    engine->setLoopcloudVolume(0.5f);
    engine->setLoopcloudVolume(bad);
    juce::AudioBuffer<float> loop(2, blockSize);
    juce::FloatVectorOperations::fill(loop.getWritePointer(0), 0.8f, blockSize);
    juce::FloatVectorOperations::fill(loop.getWritePointer(1), 0.8f, blockSize);
    engine->processLoopcloudAudio(loop, playheadAt(0));
    // 0.8 * 0.5 = 0.4: the volume set just before the bad one is still in force.
    EXPECT_FLOAT_EQ(loop.getSample(0, 0), 0.4f) << bad;
  }
}

TEST_F(Engine, ResetDropsLanesAndDelaysAndSetsTheLoopcloudVolume) {
  load(1, "Mixloom Test Latency 512");
  engine->getOrCreateCorvaneInstance(0);
  // Gives both lanes a delay entry, so that the reset has something to drop.
  engine->initializeProcessAudio(-1);
  engine->reset();
  EXPECT_TRUE(engine->getLanes().empty());
  EXPECT_TRUE(engine->getLatencyCompensator().delays.empty());
  EXPECT_EQ(engine->getLatencyCompensator().totalLatency, 0);
  // A reset sets full volume, unlike a newly built engine, which starts at 0.
  EXPECT_EQ(engine->getLoopcloudVolume(), 1.0f);
}

// A plug-in that ignores the playhead gives the same samples whether the lane
// hosts it or the plug-in host program does.
TEST_F(Engine, TheGainPluginSoundsTheSameInProcessAndRemote) {
  HostProcess host(testPluginHost(scratch.path("host.log")));
  load(0, "Mixloom Test Gain");
  // The order matters: lane 0 was created without a port and stays local, while lane 1 is created
  // after this and connects to the host.
  remotePluginHostPort = host.port();
  Corvane& remote = engine->getOrCreateCorvaneInstance(1);
  ASSERT_NE(remote.pluginGroupInUse, &remote.pluginGroup);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Connected to remote plugin group  (Lane 1)"), 1);
  load(1, "Mixloom Test Gain");

  juce::Random random(7);
  for (int round = 0; round < 4; ++round) {
    juce::AudioBuffer<float> local(2, blockSize);
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < blockSize; ++i) local.setSample(channel, i, random.nextFloat() * 1.6f - 0.8f);
    // Copied before either lane runs, because processAudio overwrites its block and both lanes
    // need the same input.
    juce::AudioBuffer<float> viaHost(local);
    engine->processAudio(0, local, playheadAt(round * blockSize));
    engine->processAudio(1, viaHost, playheadAt(round * blockSize));
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ(local.getSample(channel, i), viaHost.getSample(channel, i)) << round << " " << channel << " " << i;
  }
  // The engine is destroyed first, so no lane still holds a remote group when the host is asked to
  // finish with exit code 0.
  engine.reset();
  EXPECT_EQ(host.finish(), 0);
}


TEST_F(Engine, ResetProcessingClearsTheLaneAndItsDelay) {
  load(1, "Mixloom Test Latency 512");
  engine->getOrCreateCorvaneInstance(0);
  engine->initializeProcessAudio(-1);
  warmUp({0}, 230);
  Corvane& lane = engine->getOrCreateCorvaneInstance(0);
  // 230 blocks leave 217 entries, so the history doesn't keep one for every block run.
  EXPECT_EQ(lane.playheadDelay.history.size(), 217u);

  // A block that is still inside lane 0's delay ring when it is cleared never comes out.
  run(0, {impulseBlock(2000)});
  // With a delay of 512 the impulse at 2000 is due at 2512, sample 464 of the next block, so it is
  // still in the ring at this point.
  engine->resetProcessing(0);
  EXPECT_TRUE(lane.playheadDelay.history.empty());
  EXPECT_EQ(lane.limiterOutputGain, 0.0f);
  EXPECT_EQ(lane.trackCompressorOutputGain, 0.0f);
  // Clearing empties the ring but keeps its length, so the lane stays aligned without another
  // initializeProcessAudio.
  EXPECT_EQ(engine->getLatencyCompensator().delays.at(0)->getDelay(), 512);
  EXPECT_EQ(firstAbove(run(0, {impulseBlock(-1), impulseBlock(-1)}), 0.5f), -1);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Cleared latency compensator delay buffer for lane 0"), 1);
}

TEST_F(Engine, PluginParameterChangesReachTheCallbackOnlyOnTheMessageThread) {
  const auto id = load(2, "Mixloom Test Gain");
  std::vector<std::pair<size_t, juce::Uuid>> seen;
  engine->setParameterChangedCallback(
      [&seen](size_t lane, const juce::Uuid& plugin, const Parameter&) { seen.emplace_back(lane, plugin); });
  auto& group = engine->getOrCreateCorvaneInstance(2).getPluginGroup();
  const Parameter changed;
  // Joined before the check, so the list is never touched by two threads at once.
  std::thread([&] { group.onParameterChanged(id, changed); }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(countLogged(LogLevel::ERROR,
                        "instance.getPluginGroup().onPluginParameterChanged called from background thread"),
            1);
  // The same call from the test's thread, which acts as the message thread, gets through. A count
  // of one also shows that the earlier change was dropped, not queued for later.
  group.onParameterChanged(id, changed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 2u);
  EXPECT_EQ(seen[0].second, id);
}

TEST_F(Engine, TheLoopcloudVolumeAppliesInFullFromTheNextBlock) {
  const auto constant = [](float value) {
    juce::AudioBuffer<float> block(2, blockSize);
    for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(block.getWritePointer(channel), value, blockSize);
    return block;
  };
  auto first = constant(0.8f);
  engine->processLoopcloudAudio(first, playheadAt(0));
  EXPECT_EQ(first.getMagnitude(0, blockSize), 0.0f);  // 0 before any reset or volume
  engine->setLoopcloudVolume(0.5f);
  auto second = constant(0.8f);
  engine->processLoopcloudAudio(second, playheadAt(blockSize));
  for (int channel = 0; channel < 2; ++channel) {
    // The first and the last sample are both 0.8 * 0.5, so the change from 0 to 0.5 comes without
    // a ramp.
    EXPECT_FLOAT_EQ(second.getSample(channel, 0), 0.4f);
    EXPECT_FLOAT_EQ(second.getSample(channel, blockSize - 1), 0.4f);
  }
}

TEST_F(Engine, OpenLoopcloudWithoutThePluginListsOnceAndFails) {
  // The scan directory is a global shared with other tests and is put back at the end. The checks
  // in between are EXPECTs, as a failed ASSERT would return before that.
  const juce::File saved = pluginScanDir;
  // A new directory without plug-ins, so the search finds nothing whatever is installed on the
  // machine, and the list file is written here.
  pluginScanDir = juce::File(scratch.path()).getChildFile("Plugins");
  pluginScanDir.createDirectory();
  const LoadPluginResult result = engine->openLoopcloud();
  EXPECT_EQ(result.errorMessage, "Loopcloud plugin not found");
  EXPECT_FALSE(result.pluginId.has_value());
  EXPECT_TRUE(pluginScanDir.getChildFile("pluginlist.xml").existsAsFile());
  pluginScanDir = saved;
}

}  // namespace
