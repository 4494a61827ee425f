// A remote lane against a hostile plug-in host: the independent Python peer
// in a child process, answering with absurd latencies, samples no audio has,
// a parameter layout of 200,000 parameters and floods of parameter changes.
// What reaches the lane and the engine stays bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "ClientConnection.h"
#include "CorvaneEngine.h"
#include "LogTestSupport.h"
#include "PluginFormats.h"
#include "PluginTestSupport.h"
#include "RemotePluginHostSetting.h"
#include "RemoteTestSupport.h"
#include "VelariumProcess.h"

namespace {

using corvane::testing::HostProcess;
using mixloom::LogLevel;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::playheadAt;
using mixloom::testing::pumpUntil;

const juce::Uuid peerPlugin("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

juce::AudioBuffer<float> constantBlock(float value) {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel)
    juce::FloatVectorOperations::fill(block.getWritePointer(channel), value, 2048);
  return block;
}

// The request types the peer lists once the client has hung up.
std::string seenByPeer(HostProcess& peer) {
  std::string seen;
  for (auto line = peer.readLine(); !line.empty(); line = peer.readLine())
    if (line.rfind("seen ", 0) == 0) seen = line + " ";
  peer.finish();
  return seen;
}

class HostileHost : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("hostile.log", LogLevel::INFO);
  }
  void TearDown() override {
    remotePluginHostPort.reset();
    LoggerFileTest::TearDown();
  }
  std::vector<std::string> errorsStartingWith(const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : mixloom::testing::singleLineEntries(logPath))
      if (line.level == "ERROR" && line.text.rfind(start, 0) == 0) found.push_back(line.text);
    return found;
  }
};

// The peer's claims in turn: 100,000,000 (int), -5, 2^40 (64-bit), 1e300 and
// NaN (doubles), one sample past the bound, the bound itself, then 777.
TEST_F(HostileHost, LatencyClaimsOutsideTheBoundCountAsZeroForTheLaneAndTheEngine) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--hostile", "latency"});
  remotePluginHostPort = peer.port();
  CorvaneEngine engine;
  auto remoteBlock = constantBlock(0.5f);
  engine.processAudio(0, remoteBlock, playheadAt(0));
  remotePluginHostPort.reset();
  auto localBlock = constantBlock(0.5f);
  engine.processAudio(1, localBlock, playheadAt(0));

  // Both lanes have the same chain; only the host's claim sets them apart.
  const std::int32_t own = engine.initializeProcessAudio(1).masterLatency;
  const std::int32_t largest = mixloom::plugin::largestLatencySamples;
  // The first round above took the first claim; the lane at the bound plus
  // its own chain is beyond the bound as a whole.
  const std::vector<std::int32_t> expected{0, 0, 0, 0, 0, largest + own > largest ? 0 : largest, 777};
  for (std::size_t round = 0; round < expected.size(); ++round) {
    const auto latencies = engine.initializeProcessAudio(-1);
    EXPECT_EQ(latencies.mixerLatency, own + expected[round]) << "round " << round;
    // Every delay line is sized by what was accepted, never by a claim.
    for (const auto& [lane, delay] : engine.getLatencyCompensator().delays)
      EXPECT_LE(delay->getMaxDelay(), largest) << "lane " << lane << ", round " << round;
    EXPECT_EQ(engine.getLatencyCompensator().delays.at(1)->getDelay(), expected[round]) << "round " << round;
  }
  const auto refused = errorsStartingWith("Latency of ");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front(),
            "Latency of 100000000 samples claimed by the out of process plugin host refused: outside 0 to 220500 "
            "samples; counted as 0 (1)");
}

// The peak resident memory of this process, in kB.
long highWaterKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A plug-in of 10,000,000 samples of latency, in process and in Velarium (a
// real child process): both lanes count it as 0, the lane of a real latency
// sets the others' delay, and no ring of its claim (80 MB each, a bypass line
// and three lanes' alignment) is made on our side once the lanes process.
TEST_F(HostileHost, APluginsAbsurdLatencyCountsAsZeroInProcessAndInVelarium) {
  velarium::testing::VelariumProcess velarium;
  CorvaneEngine engine;
  const auto load = [&](size_t lane, const char* product) {
    const auto result = engine.loadPlugin(lane, mixloom::testing::describeTestPlugin(product), std::nullopt);
    ASSERT_EQ(result.errorMessage, "") << product;
    ASSERT_EQ(engine.enablePluginProcessing(lane, *result.pluginId, true).errorMessage, "");
  };
  remotePluginHostPort = velarium.port();
  load(0, "Mixloom Test Latency Huge");
  remotePluginHostPort.reset();
  load(1, "Mixloom Test Latency Huge");
  load(2, "Mixloom Test Latency 512");
  auto first = constantBlock(0.5f);
  engine.processAudio(3, first, playheadAt(0));
  // The plug-in's own delay line in process was made by its load.
  const long before = highWaterKb();
  for (int block = 0; block < 3; ++block)
    for (size_t lane = 0; lane < 4; ++lane) {
      auto audio = constantBlock(0.5f);
      engine.processAudio(lane, audio, playheadAt(block * 2048));
    }
  // Lane 3 holds no plug-in: its latency is the chain's own.
  const std::int32_t own = engine.initializeProcessAudio(3).masterLatency;
  const auto latencies = engine.initializeProcessAudio(3);
  EXPECT_EQ(latencies.mixerLatency, own + 512);
  const auto& delays = engine.getLatencyCompensator().delays;
  EXPECT_EQ(delays.at(0)->getDelay(), 512);
  EXPECT_EQ(delays.at(1)->getDelay(), 512);
  EXPECT_EQ(delays.at(2)->getDelay(), 0);
  EXPECT_LT(highWaterKb() - before, 50 * 1024);
  const auto refused = errorsStartingWith("Latency of 10000000 samples claimed by ");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].find("Mixloom Test Latency Huge"), std::string::npos) << refused[0];
}

// A reply block with a sample beyond +-1e6 (1e38 throughout, one just past
// 1e6, -1e7, -inf) is refused whole and the lane's block passes as it came;
// one whose largest sample is exactly -1e6 is taken.
TEST_F(HostileHost, ReplyBlocksWithSamplesNoAudioHasAreRefusedWhole) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--hostile", "samples"});
  ClientConnection group(peer.port(), "5");
  ASSERT_EQ(group.loadPlugin(AudioUnitTestFormat::describe("Peer Echo"), std::nullopt).errorMessage, "");
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(playheadAt(88200));
  for (int lie = 0; lie < 4; ++lie) {
    auto block = constantBlock(0.5f);
    group.process(block, playheads);
    EXPECT_EQ(juce::FloatVectorOperations::findMinAndMax(block.getReadPointer(0), 2048), juce::Range<float>(0.5f, 0.5f))
        << "lie " << lie;
    EXPECT_EQ(juce::FloatVectorOperations::findMinAndMax(block.getReadPointer(1), 2048), juce::Range<float>(0.5f, 0.5f))
        << "lie " << lie;
  }
  auto edge = constantBlock(0.5f);
  group.process(edge, playheads);
  EXPECT_EQ(edge.getSample(0, 17), -1.0e6f);
  EXPECT_EQ(edge.getSample(1, 2047), 0.25f);
  auto proper = constantBlock(0.5f);
  group.process(proper, playheads);
  EXPECT_EQ(proper.getSample(1, 100), -0.5f);

  const auto refused = errorsStartingWith("Process reply without a usable block; block left unprocessed: ");
  ASSERT_EQ(refused.size(), 1u) << "one line a second";
  EXPECT_NE(refused[0].find("2 x 2048 samples with a sample of "), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find(", beyond +-1000000"), std::string::npos) << refused[0];
}

// A load answered with a layout of 200,000 parameters fails with a clear
// error, synchronously and asynchronously, and the plug-in the host loaded
// is removed there again.
TEST_F(HostileHost, ALayoutLargerThanAnyPluginsIsRefusedAndThePluginRemoved) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--hostile", "layout"});
  auto group = std::make_unique<ClientConnection>(peer.port(), "5");
  const auto description = AudioUnitTestFormat::describe("Peer Echo");
  const std::string refusal = "Parameter layout refused: 200000 parameters, more than 16384";

  const auto loaded = group->loadPlugin(description, std::nullopt);
  EXPECT_EQ(loaded.errorMessage.toStdString(), refusal);
  EXPECT_FALSE(loaded.pluginId.has_value());
  ASSERT_TRUE(loaded.parameterLayout.has_value());
  EXPECT_TRUE(loaded.parameterLayout->getParameters().empty());

  std::optional<LoadPluginResult> async;
  group->loadPluginAsync(description, std::nullopt, [&](LoadPluginResult result) { async = result; });
  ASSERT_TRUE(pumpUntil([&] { return async.has_value(); }, 10000));
  EXPECT_EQ(async->errorMessage.toStdString(), refusal);
  EXPECT_FALSE(async->pluginId.has_value());

  // Nothing of ours is held there: no block is sent.
  auto block = constantBlock(0.5f);
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(playheadAt(0));
  group->process(block, playheads);
  EXPECT_EQ(block.getSample(0, 0), 0.5f);
  EXPECT_EQ(errorsStartingWith(refusal + " (5)").size(), 2u);
  group.reset();
  const auto seen = seenByPeer(peer);
  EXPECT_NE(seen.find(" removePlugin "), std::string::npos) << seen;
  EXPECT_EQ(seen.find(" process "), std::string::npos) << seen;
}

// Pumps the message loop one turn at a time until `done`; the most changes
// that one turn delivered.
std::size_t mostChangesInOneTurn(const std::function<bool()>& done, const std::size_t& delivered) {
  std::size_t most = 0;
  const auto end = juce::Time::getMillisecondCounterHiRes() + 60000;
  while (!done() && juce::Time::getMillisecondCounterHiRes() < end) {
    const std::size_t before = delivered;
    if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    most = std::max(most, delivered - before);
  }
  return most;
}

// The peer floods right after init and answers a load only after the flood,
// so once the load is answered every change has arrived and waits.
void loadAfterTheFlood(ClientConnection& group) {
  ASSERT_EQ(group.loadPlugin(AudioUnitTestFormat::describe("Peer Echo"), std::nullopt).errorMessage, "");
}

// 60,000 changes of three parameters, 7,500 of as many others, then "end":
// each parameter's latest value arrives once, and no turn hands over more
// than its share.
TEST_F(HostileHost, AFloodOfParameterChangesIsCoalescedAndHandedOverATurnsShareAtATime) {
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--hostile", "flood", "60000"});
  ClientConnection group(peer.port(), "5");
  std::map<juce::String, float> latest;
  std::size_t delivered = 0;
  group.onParameterChanged = [&](const PluginInstanceId& id, const Parameter& parameter) {
    EXPECT_EQ(id, peerPlugin);
    latest[parameter.id] = parameter.value;
    ++delivered;
  };
  loadAfterTheFlood(group);
  EXPECT_EQ(delivered, 0u) << "changes reach the callback only from the message loop";
  const auto most = mostChangesInOneTurn([&] { return latest.count("end") != 0; }, delivered);
  ASSERT_EQ(latest.count("end"), 1u);
  EXPECT_EQ(most, ClientConnection::changesPerTurn);
  EXPECT_EQ(latest["drive"], 0.5f);
  EXPECT_EQ(latest["mix"], 0.25f);
  EXPECT_EQ(latest["tone"], 0.125f);
  EXPECT_EQ(latest.size(), 3u + 7500u + 1u);
  EXPECT_EQ(delivered, latest.size()) << "a parameter that changed many times is delivered once";
}

// More distinct parameters than four slots of the largest layout can have:
// the waiting ones are still handed over a turn's share at a time, the rest
// is dropped with a line.
TEST_F(HostileHost, ChangesOfMoreParametersThanAnyPluginsHaveAreDroppedBeyondTheBound) {
  const std::size_t sent = ClientConnection::largestPendingChanges + 4000;
  HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--hostile", "spread", std::to_string(sent)});
  ClientConnection group(peer.port(), "5");
  std::size_t delivered = 0;
  bool ended = false;
  group.onParameterChanged = [&](const PluginInstanceId&, const Parameter& parameter) {
    ++delivered;
    ended = ended || parameter.id == "end";
  };
  loadAfterTheFlood(group);
  const auto full = ClientConnection::largestPendingChanges;
  const auto most = mostChangesInOneTurn([&] { return delivered >= full; }, delivered);
  EXPECT_EQ(most, ClientConnection::changesPerTurn);
  mixloom::testing::pumpFor(50);
  EXPECT_EQ(delivered, full);
  EXPECT_FALSE(ended);
  const auto dropped = errorsStartingWith("Parameter changes of more parameters than any plugins have, dropped: ");
  ASSERT_EQ(dropped.size(), 1u);
  // Init's own change, then the spread: all beyond the bound, and "end", went.
  EXPECT_EQ(dropped[0], "Parameter changes of more parameters than any plugins have, dropped: " +
                            std::to_string(sent + 2 - full) + " (5) (1)");
}

}  // namespace
