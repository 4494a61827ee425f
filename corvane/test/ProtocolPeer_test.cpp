// The remote group against an independent host written in Python from the
// framework's framing and value-tree form: every message type of the
// protocol crosses both ways and each side checks what it gets.
#include <gtest/gtest.h>

#include "ClientConnection.h"
#include "PluginFormats.h"
#include "PluginTestSupport.h"
#include "RemoteTestSupport.h"

namespace {

using corvane::testing::HostProcess;
using mixloom::testing::pumpUntil;

// The peer has to use these same ids: the first must come back in the parameter change and in the
// load made without a chosen id, and both appear in the CPU figures.
const juce::Uuid peerPlugin("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const juce::Uuid secondPlugin("11111111-2222-3333-4444-555555555555");

// Once the client has hung up, the peer reports what it saw and ends.
void expectPeerFoundNoFault(HostProcess& peer) {
  // readLine() gives an empty string at the end of the stream as well as on a timeout. Draining
  // the report before finish() matters because finish() does not read, so a peer with much to say
  // could block on a full pipe and never end.
  std::vector<std::string> report;
  for (auto line = peer.readLine(); !line.empty(); line = peer.readLine()) report.push_back(line);
  EXPECT_EQ(peer.finish(), 0);
  // back() on an empty vector is undefined, so an empty report has to stop the function here.
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), "peer ok") << ::testing::PrintToString(report);
}

TEST(IndependentPeer, EveryMessageTypeCrossesInTheFrameworksForm) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER});
  std::vector<std::pair<PluginInstanceId, Parameter>> changes;
  auto group = std::make_unique<ClientConnection>(peer.port(), "5");
  // The callback holds `changes` by reference. It is declared before `group`, so it outlives the
  // connection that calls back into it.
  group->onParameterChanged = [&](const PluginInstanceId& id, const Parameter& p) { changes.emplace_back(id, p); };
  ASSERT_TRUE(group->isReady());
  // ping() returns nothing to check. What the test waits for is the parameter change that the peer
  // sends, which arrives while messages are pumped.
  group->ping();
  ASSERT_TRUE(pumpUntil([&] { return !changes.empty(); }, 5000));
  EXPECT_EQ(changes[0].first, peerPlugin);
  EXPECT_EQ(changes[0].second.id, "drive");
  EXPECT_EQ(changes[0].second.value, 0.75f);

  juce::PluginDescription description = AudioUnitTestFormat::describe("Peer Echo");
  // Without a chosen id the answer must name the peer's own; the asynchronous load further down
  // covers the other case, where the client chooses.
  const auto loaded = group->loadPlugin(description, std::nullopt);
  EXPECT_EQ(loaded.errorMessage, "");
  EXPECT_EQ(loaded.pluginId, std::optional<PluginInstanceId>(peerPlugin));
  EXPECT_TRUE(loaded.pluginDescription.isDuplicateOf(description));
  ASSERT_TRUE(loaded.parameterLayout.has_value());
  const auto& parameters = loaded.parameterLayout->getParameters();
  // Stops the test here if the count is wrong, since both entries are indexed below.
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0]->id, "drive");
  EXPECT_EQ(parameters[0]->name, "Drive");
  EXPECT_EQ(parameters[0]->max, 10.0f);
  EXPECT_EQ(parameters[0]->value, 2.5f);
  EXPECT_EQ(parameters[0]->numSteps, std::optional<int>(11));
  EXPECT_EQ(parameters[0]->centerValue, std::optional<float>(5.0f));
  // The bar and the quotation marks inside the options would show a list that is split or escaped
  // wrongly on its way.
  EXPECT_EQ(parameters[0]->options, juce::StringArray({"Soft", "Hard | Fast", "say \"hi\""}));
  // The second parameter covers the opposite case: an absent step count must stay absent rather
  // than become 0, and an empty option list must stay empty.
  EXPECT_FALSE(parameters[1]->numSteps.has_value());
  EXPECT_TRUE(parameters[1]->options.isEmpty());

  std::optional<LoadPluginResult> async;
  // A default-constructed juce::Uuid is random, so this id cannot be one the peer knew beforehand.
  const juce::Uuid chosen;
  // The empty return means there is no result yet; it comes later through the callback, which
  // fills `async` while messages are pumped.
  EXPECT_FALSE(group->loadPluginAsync(description, chosen, [&](LoadPluginResult r) { async = r; }).has_value());
  ASSERT_TRUE(pumpUntil([&] { return async.has_value(); }, 5000));
  EXPECT_EQ(async->pluginId, std::optional<PluginInstanceId>(chosen));

  group->setParameter(peerPlugin, "drive", 0.75f);
  EXPECT_EQ(group->getParameterValueAsText(peerPlugin, "drive"), "7.5 dB");
  // 0.625 differs from the 0.75 just set, so a client that merely echoed its own last value would
  // fail. Both are exact in binary, which allows a plain equality.
  EXPECT_EQ(group->getParameterValue(peerPlugin, "drive"), 0.625f);
  // The expected answer here is an error, so the reply's error text is shown to cross too, with
  // the id in its dashed form.
  EXPECT_EQ(group->removePlugin(chosen).errorMessage, "No plugin found for plugin id " + chosen.toDashedString());
  EXPECT_EQ(group->setPluginGuiVisibility(peerPlugin, PluginVisibility::shown).pluginId,
            std::optional<PluginInstanceId>(peerPlugin));
  EXPECT_EQ(group->getPluginGuiVisibility(peerPlugin).visibility, PluginVisibility::hiddenByHideAll);
  EXPECT_EQ(group->togglePluginGuiVisibility(peerPlugin).visibility, PluginVisibility::shown);
  group->restorePluginGuiVisibility();
  EXPECT_EQ(group->setPluginProcessingEnabled(peerPlugin, true).errorMessage, "");
  EXPECT_EQ(group->getState(peerPlugin).data, juce::MemoryBlock("peer-state", 10));
  // The length is given because the data starts with a zero byte, which would end a C string at
  // once. The 12 bytes are four control bytes, " state " and 0xff. Reading them back below shows
  // that the state replaced "peer-state".
  const juce::MemoryBlock state("\0\1\2\3 state \xff", 12);
  EXPECT_EQ(group->setState(peerPlugin, state).errorMessage, "");
  EXPECT_EQ(group->getState(peerPlugin).data, state);
  EXPECT_EQ(group->getProcessCpuPerformancePerPlugin(),
            (std::map<PluginInstanceId, float>{{peerPlugin, 20.0f}, {secondPlugin, 3.5f}}));
  group->resetProcessing();
  EXPECT_EQ(group->getLatency(), 777);

  AudioPlayheadDelay playheads;
  AudioPlayhead playhead;
  playhead.position.setBpm(124.0);
  playhead.position.setTimeInSamples(88200);
  playhead.position.setPpqPosition(8.0);
  playheads.addPlayhead(playhead);
  juce::AudioBuffer<float> block(2, 2048);
  // Each sample has its own value, from 0 to 4095/8192, so swapped channels or shifted frames
  // would show. Division by a power of two is exact, so the negated block can be compared without
  // a tolerance.
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) block.setSample(channel, i, static_cast<float>(channel * 2048 + i) / 8192.0f);
  group->process(block, playheads);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i)
      ASSERT_EQ(block.getSample(channel, i), -static_cast<float>(channel * 2048 + i) / 8192.0f) << channel << ":" << i;

  // The client must go first: the peer reports only after the hang-up, and reading earlier would
  // just run into the timeout.
  group.reset();
  expectPeerFoundNoFault(peer);
}

// The peer answers process requests with blocks whose counts disagree with
// their bytes (or with the lane's shape), then with a proper one: each of
// the former leaves the lane's block exactly as it was, nothing is read past
// the bytes (the sanitizer builds run this too), and the lane goes on.
TEST(IndependentPeer, DamagedBlocksInProcessRepliesLeaveTheBlockAsItCame) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--lying-blocks"});
  auto group = std::make_unique<ClientConnection>(peer.port(), "5");
  ASSERT_TRUE(group->isReady());
  ASSERT_EQ(group->loadPlugin(AudioUnitTestFormat::describe("Peer Echo"), std::nullopt).errorMessage, "");
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(mixloom::testing::playheadAt(0));
  juce::AudioBuffer<float> input(2, 2048);
  // The second channel runs from -1000/4096 to 1047/4096, so the two differ at every frame and an
  // untouched block cannot be taken for a negated one.
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) input.setSample(channel, i, static_cast<float>(i - channel * 1000) / 4096.0f);
  // A factor of 1 asks for an untouched block, -1 for the negation that a proper reply carries.
  const auto sameAs = [](const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float factor) {
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 2048; ++i)
        if (a.getSample(channel, i) != b.getSample(channel, i) * factor) return false;
    return true;
  };
  // Must equal the number of damaged replies the peer sends. With fewer, a round below would meet
  // the negated block; with more, the final check would still see an untouched one.
  constexpr int lies = 11;  // the peer's LIES
  for (int round = 0; round < lies; ++round) {
    // A fresh copy each round keeps one round's damage from reaching the next.
    auto block = input;
    group->process(block, playheads);
    EXPECT_TRUE(sameAs(block, input, 1.0f)) << "damaged reply " << round;
  }
  auto block = input;
  group->process(block, playheads);
  EXPECT_TRUE(sameAs(block, input, -1.0f)) << "the proper reply after them";
  EXPECT_TRUE(group->isReady());

  group.reset();
  expectPeerFoundNoFault(peer);
}

}  // namespace
