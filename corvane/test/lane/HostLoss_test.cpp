// Remote lanes against a real Velarium in a child process that the tests
// kill, stop, resume and start again on the same port, with the test as the
// framework's message thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ClientConnection.h"
#include "HostKey.h"
#include "CorvaneEngine.h"
#include "LogTestSupport.h"
#include "PluginTestSupport.h"
#include "RemotePluginHostSetting.h"
#include "RemoteTestSupport.h"
#include "VelariumProcess.h"

namespace {

using mixloom::LogLevel;
using mixloom::testing::describeTestPlugin;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::playheadAt;
using mixloom::testing::countEntries;
using velarium::testing::VelariumProcess;
using namespace std::chrono_literals;

constexpr const char* unreachable = "Could not reach out of process plugin host";

// The crashing test bundle, described without instantiating it (which is
// what crashes it): its class id differs from the gain bundle's only in the
// plug-in code, the last word that the framework's id hash adds in.
juce::PluginDescription describeCrashingPlugin() {
  auto description = describeTestPlugin("Mixloom Test Gain");
  description.name = description.descriptiveName = "Mixloom Test Crash";
  description.fileOrIdentifier = mixloom::testing::testBundle("Mixloom Test Crash").getFullPathName();
  const auto code = [](const char* text) {
    return (juce::uint32(juce::uint8(text[0])) << 24) | (juce::uint32(juce::uint8(text[1])) << 16) |
           (juce::uint32(juce::uint8(text[2])) << 8) | juce::uint32(juce::uint8(text[3]));
  };
  description.uniqueId = static_cast<int>(static_cast<juce::uint32>(description.uniqueId) - code("Mtg0") + code("Mtcr"));
  description.deprecatedUid = 0;
  return description;
}

juce::AudioBuffer<float> constantBlock(float value) {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel)
    juce::FloatVectorOperations::fill(block.getWritePointer(channel), value, 2048);
  return block;
}

class RemoteLanes : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("lanes.log", LogLevel::DEBUG);
    host = std::make_unique<VelariumProcess>();
    port = host->port();
    remotePluginHostPort = port;
  }
  void TearDown() override {
    engine.reset();
    host.reset();
    remotePluginHostPort.reset();
    LoggerFileTest::TearDown();
  }

  // The gain plug-in, inverting: a processed block of 0.5 comes out negative.
  LoadPluginResult loadInverter(size_t lane) {
    auto result = engine->loadPlugin(lane, describeTestPlugin("Mixloom Test Gain"), std::nullopt);
    if (result.errorMessage.isEmpty()) {
      EXPECT_EQ(engine->enablePluginProcessing(lane, *result.pluginId, true).errorMessage, "");
      engine->setParameters(lane, {{"Invert", {}, 1.0f, *result.pluginId}});
    }
    return result;
  }

  struct Block {
    float sample;
    bool hostLost;
    double ms;
  };
  Block process(size_t lane) {
    auto block = constantBlock(0.5f);
    const auto start = std::chrono::steady_clock::now();
    const auto gains = engine->processAudio(lane, block, playheadAt(0));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {block.getSample(0, 1000), gains.pluginHostLost, ms};
  }

  // Six blocks of the lane, each expected dry; how many of them told the loss.
  int dryBlocksTellingTheLoss(size_t lane) {
    int told = 0;
    for (int i = 0; i < 6; ++i) {
      const auto block = process(lane);
      EXPECT_GT(block.sample, 0.0f) << "block " << i;
      if (block.hostLost) ++told;
    }
    return told;
  }

  int countLogged(LogLevel level, const std::string& text) { return countEntries(logPath, level, text); }

  int port = 0;
  std::unique_ptr<VelariumProcess> host;
  std::unique_ptr<CorvaneEngine> engine = std::make_unique<CorvaneEngine>();
};

TEST_F(RemoteLanes, AKilledHostIsReportedOnceAndALaterHostOnThePortTakesTheLanesBackWithoutReset) {
  ASSERT_EQ(loadInverter(0).errorMessage, "");
  engine->setParameters(1, {{IDs::production_effects_limiter_gain, {}, -6.0f, juce::Uuid::null()}});
  engine->setParameters(0, {{"track_compressor_amount", {}, 0.25f, juce::Uuid::null()}});
  EXPECT_LT(process(0).sample, 0.0f);

  host->signal(SIGKILL);
  ASSERT_NE(host->waitForEnd(), -1);
  // Logged once by each connected lane, 0 and 1, by its reader on its own
  // thread: on a loaded machine that can come many blocks later (a request
  // sent meanwhile only times out, and the blocks pass dry).
  const auto lost = [&] { return countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"); };
  for (int waited = 0; lost() < 2 && waited < 5000; waited += 10) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost(), 2);
  // Dry, and the loss told once, on the lane's first block after that.
  EXPECT_EQ(dryBlocksTellingTheLoss(0), 1);

  // Neither the lane that lost its host nor one made now loads in this process.
  EXPECT_EQ(loadInverter(0).errorMessage, unreachable);
  EXPECT_EQ(loadInverter(2).errorMessage, unreachable);
  for (size_t index : {0, 2}) {
    auto& lane = engine->getOrCreateCorvaneInstance(index);
    EXPECT_NE(lane.pluginGroupInUse, &lane.pluginGroup);
    EXPECT_TRUE(lane.pluginGroup.getProcessCpuPerformancePerPlugin().empty());
  }
  EXPECT_FALSE(process(2).hostLost);  // never had a host to lose

  host = std::make_unique<VelariumProcess>(port);
  ASSERT_TRUE(host->isListening()) << "Velarium never listened on " << port;
  ASSERT_EQ(loadInverter(0).errorMessage, "");
  ASSERT_EQ(loadInverter(2).errorMessage, "");
  const auto back = process(0);
  EXPECT_LT(back.sample, 0.0f);
  EXPECT_FALSE(back.hostLost);
  EXPECT_LT(process(2).sample, 0.0f);
  EXPECT_EQ(engine->getParameterValue(1, juce::Uuid::null(), IDs::production_effects_limiter_gain), -6.0f);
  EXPECT_EQ(engine->getParameterValue(0, juce::Uuid::null(), "track_compressor_amount"), 0.25f);
  EXPECT_TRUE(process(1).hostLost);  // lane 1 learns of it on its own next block
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"), 2);
}

// A listener of user nobody posing as Velarium on the lanes' port, from a
// copy of the independent peer that user can read; nothing when this test
// cannot run a process as another user.
class Impostor {
 public:
  explicit Impostor(int port) {
    if (::geteuid() != 0) return;
    char pattern[] = "/tmp/impostor-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const auto script = juce::File(folder).getChildFile("protocol_peer.py");
    if (!juce::File(CORVANE_PROTOCOL_PEER).copyFileTo(script)) return;
    ::chmod(script.getFullPathName().toRawUTF8(), 0644);
    peer = std::make_unique<corvane::testing::HostProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
        script.getFullPathName().toStdString(), "--impostor", std::to_string(port)});
  }
  ~Impostor() {
    peer.reset();
    if (!folder.empty()) juce::File(folder).deleteRecursively();
  }
  bool running() const { return peer != nullptr && peer->port() > 0; }
  void stop() {
    if (peer != nullptr) peer->kill();
    peer.reset();
  }
  // What it saw so far: "init" per connection, "got <type>" per message after it.
  std::vector<std::string> lines() {
    std::vector<std::string> seen;
    for (auto line = peer->readLine(300); !line.empty(); line = peer->readLine(300)) seen.push_back(line);
    return seen;
  }

 private:
  std::string folder;
  std::unique_ptr<corvane::testing::HostProcess> peer;
};

int countOf(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(start, 0) == 0; }));
}

int freePort() {
  juce::StreamingSocket probe;
  probe.createListener(0, "127.0.0.1");
  return probe.getBoundPort();
}

std::string notProven(int port) {
  return "The listener on port " + std::to_string(port) +
         " did not prove that it is this user's out of process plugin host; nothing of it is used";
}

// Before Velarium starts, another user holds its port: the lane sends it
// nothing past its init, takes nothing from it and tells it once; once
// Velarium has the port the lane works.
class ImpostorFirst : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("impostor.log", LogLevel::DEBUG);
  }
};

TEST_F(ImpostorFirst, BeforeTheHostStartsItGetsNothingAndGivesNothingAndTheHostLaterDoes) {
  const int port = freePort();
  // The key an earlier Velarium on the port left behind when it was killed:
  // the lane reads it, and the impostor cannot.
  const auto stale = mixloom::hostkey::generate();
  const auto staleFile = mixloom::hostkey::createFileFor(port, stale);
  ASSERT_TRUE(staleFile.valid);
  Impostor impostor(port);
  if (!impostor.running()) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  ClientConnection group(port, "1");
  EXPECT_FALSE(group.isReady());
  EXPECT_EQ(group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage, unreachable);
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(playheadAt(0));
  // The audio path tries the port again once a second.
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  int blocks = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto block = constantBlock(0.5f);
    group.process(block, playheads);
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 2048; ++i) ASSERT_EQ(block.getSample(channel, i), 0.5f) << "block " << blocks;
    EXPECT_EQ(group.getLatency(), 0);
    ++blocks;
    std::this_thread::sleep_for(46ms);
  }
  EXPECT_EQ(group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage, unreachable);
  const auto seen = impostor.lines();
  EXPECT_GE(countOf(seen, "init"), 3) << "the lane did not keep trying: " << ::testing::PrintToString(seen);
  EXPECT_EQ(countOf(seen, "got "), 0) << ::testing::PrintToString(seen);
  EXPECT_EQ(countEntries(logPath, LogLevel::ERROR, notProven(port)), 1);

  // Velarium could not listen while the port was taken; once it has it, the
  // lane's next load finds it.
  impostor.stop();
  VelariumProcess host(port);
  ASSERT_TRUE(host.isListening());
  const auto loaded = group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt);
  EXPECT_EQ(loaded.errorMessage, "");
  EXPECT_TRUE(group.isReady());
  EXPECT_NE(mixloom::hostkey::readFor(port), stale);
}

TEST_F(RemoteLanes, AfterTheHostIsKilledAListenerOfAnotherUserGetsNothingAndGivesNothing) {
  for (int i = 0; i < 5; ++i) process(0);
  const float dry = process(0).sample;
  ASSERT_EQ(loadInverter(0).errorMessage, "");
  EXPECT_LT(process(0).sample, 0.0f);
  host->signal(SIGKILL);
  ASSERT_NE(host->waitForEnd(), -1);
  Impostor impostor(port);
  if (!impostor.running()) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  int told = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto block = process(0);
    EXPECT_NEAR(block.sample, dry, 1e-3f);
    if (block.hostLost) ++told;
    std::this_thread::sleep_for(46ms);
  }
  EXPECT_EQ(told, 1);
  EXPECT_EQ(loadInverter(0).errorMessage, unreachable);
  const auto seen = impostor.lines();
  EXPECT_GE(countOf(seen, "init"), 2) << "the lane did not keep trying: " << ::testing::PrintToString(seen);
  EXPECT_EQ(countOf(seen, "got "), 0) << ::testing::PrintToString(seen);
  EXPECT_EQ(countLogged(LogLevel::ERROR, notProven(port)), 1);
}

TEST_F(RemoteLanes, APluginThatCrashesTheHostTakesOnlyTheHostDown) {
  ASSERT_EQ(loadInverter(1).errorMessage, "");
  const auto crashed = engine->loadPlugin(0, describeCrashingPlugin(), std::nullopt);
  EXPECT_EQ(crashed.errorMessage, unreachable);
  const int status = host->waitForEnd();
  ASSERT_NE(status, -1) << "the crashing plug-in did not end Velarium";
  // The sanitizers catch the fault themselves, report it and exit instead
  // of dying by the signal: the address sanitizer with 1, the thread
  // sanitizer with 66.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
#elif defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 66) << status;
#else
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
#endif

  // This process goes on: both lanes pass dry, report the loss once, and a
  // second try at the plug-in is refused instead of loaded here. Each lane's
  // reader learns of the end on its own thread (a request sent meanwhile
  // only times out), so the blocks are counted once both have.
  const auto lost = [&] { return countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"); };
  for (int waited = 0; lost() < 2 && waited < 5000; waited += 10) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost(), 2);
  for (size_t lane : {0, 1}) EXPECT_EQ(dryBlocksTellingTheLoss(lane), 1) << lane;
  EXPECT_EQ(engine->loadPlugin(0, describeCrashingPlugin(), std::nullopt).errorMessage, unreachable);
  EXPECT_TRUE(engine->getOrCreateCorvaneInstance(0).pluginGroup.getProcessCpuPerformancePerPlugin().empty());
}

TEST_F(RemoteLanes, AStoppedHostCostsOneTimeOutAndItsAnswerResumesProcessing) {
  ASSERT_EQ(loadInverter(0).errorMessage, "");
  EXPECT_LT(process(0).sample, 0.0f);

  host->signal(SIGSTOP);
  ASSERT_TRUE(host->waitUntilStopped());
  int waited = 0;
  int processed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    const auto block = process(0);
    if (block.ms >= 100.0) ++waited;
    if (block.sample < 0.0f) ++processed;
    EXPECT_FALSE(block.hostLost);
  }
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // One block waits out the time-out; the bounds leave room for a loaded
  // machine, where a block may lose 100 ms to scheduling, and still fail a
  // lane that waits on every block (100 × 150 ms) or hangs in a send.
  EXPECT_GE(waited, 1);
  EXPECT_LE(waited, 3) << "only the first block may wait out the time-out";
  EXPECT_EQ(processed, 0);
  EXPECT_LT(total, 5000.0);

  host->signal(SIGCONT);
  bool resumed = false;
  for (int i = 0; i < 200 && !resumed; ++i) {
    resumed = process(0).sample < 0.0f;
    if (!resumed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(countLogged(LogLevel::INFO, "Out of process plugin host answers again"), 1);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"), 0);
}

// The independent peer lists the request types it was sent when the lane
// hangs up.
TEST(RemoteLaneWithoutPlugins, SendsNoProcessRequest) {
  corvane::testing::HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER});
  auto group = std::make_unique<ClientConnection>(peer.port(), "3");
  ASSERT_TRUE(group->isReady());
  group->ping();
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(playheadAt(0));
  for (int i = 0; i < 3; ++i) {
    auto block = constantBlock(0.5f);
    group->process(block, playheads);
    EXPECT_EQ(block.getSample(1, 7), 0.5f);
  }
  EXPECT_EQ(group->getLatency(), 777);
  group.reset();
  std::string seen;
  for (auto line = peer.readLine(); !line.empty(); line = peer.readLine())
    if (line.rfind("seen ", 0) == 0) seen = line + " ";
  EXPECT_NE(seen.find(" Ping "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" getLatency "), std::string::npos) << seen;
  EXPECT_EQ(seen.find(" process "), std::string::npos) << seen;
  peer.finish();
}

// The peak resident memory of this process, in kB.
long highWaterKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A host that answers the connection at once with a frame declaring
// 2^31 - 1 bytes: the lane's client closes it from the header, before any of
// that memory is taken, and before the peer has sent all it would.
TEST(RemoteLaneAgainstAHostileHost, AnOversizedFrameClosesTheConnectionFromItsHeader) {
  const long before = highWaterKb();
  corvane::testing::HostProcess peer({"/usr/bin/python3", CORVANE_PROTOCOL_PEER, "--oversize"});
  auto group = std::make_unique<ClientConnection>(peer.port(), "4");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (group->isReady() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(group->isReady());
  group.reset();
  long long sent = -1;
  for (auto line = peer.readLine(); !line.empty(); line = peer.readLine())
    if (line.rfind("sent ", 0) == 0) sent = std::stoll(line.substr(5));
  EXPECT_GE(sent, 0);
  EXPECT_LT(sent, 256LL << 20);
  EXPECT_LT(highWaterKb() - before, 100 * 1024);
  peer.finish();
}

}  // namespace
