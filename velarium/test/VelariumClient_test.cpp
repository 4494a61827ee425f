// Velarium in a child process, driven by the effects addon's own remote
// client with the VST3 test plug-ins: what a lane hears is what the hosted
// plug-ins did, to the bit.
#include <gtest/gtest.h>

#include <csignal>

#include "ClientConnection.h"
#include "PluginTestSupport.h"
#include "VelariumProcess.h"

namespace {

using mixloom::testing::describeTestPlugin;
using velarium::testing::VelariumProcess;

// Each test gets a child process of its own, started while the fixture is constructed, so its port
// already accepts connections when SetUp connects the lane.
class VelariumLane : public ::testing::Test {
 protected:
  void SetUp() override {
    lane = std::make_unique<ClientConnection>(program.port(), "6");
    ASSERT_TRUE(lane->isReady());
    playheads.addPlayhead(mixloom::testing::playheadAt(0));
  }
  // The lane is closed before the program is asked to quit. stop() gives -1 for a death by signal
  // or an end later than 20 s, so 0 also shows that SIGTERM led to an ordinary exit.
  void TearDown() override {
    lane.reset();
    EXPECT_EQ(program.stop(SIGTERM), 0);
  }

  // Loads and enables in one go. When loading fails, the null id stands in for the missing one, so
  // the test records failed expectations instead of reading an empty optional.
  PluginInstanceId load(const juce::String& productName) {
    const auto result = lane->loadPlugin(describeTestPlugin(productName), std::nullopt);
    EXPECT_EQ(result.errorMessage, "") << productName;
    const auto id = result.pluginId.value_or(PluginInstanceId::null());
    EXPECT_EQ(lane->setPluginProcessingEnabled(id, true).errorMessage, "");
    return id;
  }

  VelariumProcess program;
  std::unique_ptr<ClientConnection> lane;
  AudioPlayheadDelay playheads;
};

juce::AudioBuffer<float> rampBlock() {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i)
      block.setSample(channel, i, static_cast<float>(std::sin(0.01 * i + channel)) * 0.9f + 1e-7f * i);
  return block;
}

TEST_F(VelariumLane, ProcessedBlocksAreTheInputTimesTheGainBitForBit) {
  const auto gain = load("Mixloom Test Gain");
  // Normalised 0.75 on a 0..2 range is a gain of exactly 1.5.
  lane->setParameter(gain, "Gain", 0.75f);
  EXPECT_FLOAT_EQ(lane->getParameterValue(gain, "Gain"), 0.75f);
  for (int round = 0; round < 3; ++round) {
    const auto input = rampBlock();
    // process() works in place, so the untouched input is kept for the comparison.
    auto block = input;
    lane->process(block, playheads);
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(block.getSample(channel, i), input.getSample(channel, i) * 1.5f)
            << "round " << round << " channel " << channel << " sample " << i;
  }
  // Disabled, the plug-in passes the block untouched.
  EXPECT_EQ(lane->setPluginProcessingEnabled(gain, false).errorMessage, "");
  const auto input = rampBlock();
  auto block = input;
  lane->process(block, playheads);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(block.getSample(1, i), input.getSample(1, i)) << i;
}

TEST_F(VelariumLane, LatenciesOfTheLoadedPluginsAddUpAndAnImpulseArrivesThatLate) {
  EXPECT_EQ(lane->getLatency(), 0);
  load("Mixloom Test Latency 512");
  EXPECT_EQ(lane->getLatency(), 512);
  load("Mixloom Test Latency 2048");
  EXPECT_EQ(lane->getLatency(), 2560);
  // The sum reported above says nothing about the audio itself: an impulse at sample 100 must come
  // out at 100 + 512 + 2048 = 2660.
  const int peak = mixloom::testing::firstPeak(
      [&](juce::AudioBuffer<float>& block) { lane->process(block, playheads); }, 100, 4);
  EXPECT_EQ(peak, 100 + 2560);
}

TEST_F(VelariumLane, StateRestoresTheParametersItWasTakenWith) {
  const auto gain = load("Mixloom Test Gain");
  lane->setParameter(gain, "Gain", 0.25f);
  const auto state = lane->getState(gain);
  ASSERT_EQ(state.errorMessage, "");
  ASSERT_GT(state.data.getSize(), 0u);
  // Moved away after the state was taken, so a setState() that did nothing would leave 1.0 and
  // fail below.
  lane->setParameter(gain, "Gain", 1.0f);
  EXPECT_FLOAT_EQ(lane->getParameterValue(gain, "Gain"), 1.0f);
  EXPECT_EQ(lane->setState(gain, state.data).errorMessage, "");
  EXPECT_FLOAT_EQ(lane->getParameterValue(gain, "Gain"), 0.25f);
  auto block = rampBlock();
  const auto input = block;
  lane->process(block, playheads);
  // Normalised 0.25 on the 0..2 range is a gain of 0.5: the restored value must reach the audio,
  // not just the parameter query.
  EXPECT_EQ(block.getSample(0, 7), input.getSample(0, 7) * 0.5f);
}

TEST_F(VelariumLane, TheRemainingRequestsOfTheClientAreAnsweredByTheLanesGroup) {
  lane->ping();
  const auto gain = load("Mixloom Test Gain");
  lane->setParameter(gain, "Gain", 0.5f);
  EXPECT_FALSE(lane->getParameterValueAsText(gain, "Gain").isEmpty());
  // Requests without a reply leave the next request its own answer.
  lane->resetProcessing();
  lane->restorePluginGuiVisibility();
  EXPECT_FLOAT_EQ(lane->getParameterValue(gain, "Gain"), 0.5f);

  // The callback fills this by reference, so the test waits for it before leaving the scope. The
  // call itself is expected to return nothing at once; the result comes while pumpUntil() runs.
  std::optional<LoadPluginResult> later;
  const auto started = lane->loadPluginAsync(describeTestPlugin("Mixloom Test Latency 512"), std::nullopt,
                                             [&](LoadPluginResult result) { later = std::move(result); });
  EXPECT_FALSE(started.has_value());
  ASSERT_TRUE(mixloom::testing::pumpUntil([&] { return later.has_value(); }));
  EXPECT_EQ(later->errorMessage, "");
  ASSERT_TRUE(later->pluginId.has_value());
  // This plug-in was loaded without the enabling step of load(), yet its latency is expected to
  // count.
  EXPECT_EQ(lane->getLatency(), 512);

  EXPECT_EQ(lane->removePlugin(*later->pluginId).errorMessage, "");
  EXPECT_EQ(lane->getLatency(), 0);
  // Removing the same id twice must be answered with an error naming that id. The gain plug-in
  // stays loaded, hence the one entry expected below.
  EXPECT_EQ(lane->removePlugin(*later->pluginId).errorMessage,
            "No plugin found for plugin id " + later->pluginId->toDashedString());
  EXPECT_EQ(lane->getProcessCpuPerformancePerPlugin().size(), 1u);
}

// Both lanes talk to the same process, but only lane "6" loads a plug-in, so lane "7" must report
// neither its latency nor its entry.
TEST_F(VelariumLane, TwoLanesHostTheirOwnPlugins) {
  ClientConnection other(program.port(), "7");
  ASSERT_TRUE(other.isReady());
  load("Mixloom Test Latency 512");
  EXPECT_EQ(other.getLatency(), 0);
  EXPECT_EQ(other.getProcessCpuPerformancePerPlugin().size(), 0u);
  EXPECT_EQ(lane->getProcessCpuPerformancePerPlugin().size(), 1u);
}

}  // namespace
