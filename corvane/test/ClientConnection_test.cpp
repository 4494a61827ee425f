// The remote plug-in group against the test plug-in host in a child process,
// with the test as the framework's message thread.
#include "ClientConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "LogTestSupport.h"
#include "PluginFormats.h"
#include "PluginTestSupport.h"
#include "RemoteTestSupport.h"

namespace {

using corvane::testing::HostProcess;
using corvane::testing::testPluginHost;
using mixloom::LogLevel;
using mixloom::testing::describeTestPlugin;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;
using mixloom::testing::singleLineEntries;
using namespace std::chrono_literals;

constexpr const char* unreachable = "Could not reach out of process plugin host";

juce::PluginDescription standIn(const juce::String& name) { return AudioUnitTestFormat::describe(name); }

// Two channels of 2048 samples, the size that sameSamples assumes.
juce::AudioBuffer<float> constantBlock(float value) {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(block.getWritePointer(channel), value, 2048);
  return block;
}

// Compares exactly, without a tolerance. That works because the values used here, 0.5 and 0.25,
// are exact in binary. Both buffers must have at least two channels of 2048 samples; nothing
// checks it.
bool sameSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i)
      if (a.getSample(channel, i) != b.getSample(channel, i)) return false;
  return true;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs a group on lane 7 against a host process of its own. Tests steer the host through its
// command channel, for example to delay, drop or spoil a reply, then check the group's answers and
// the log. The group is destroyed before the host is asked to finish, so closing it is not seen as
// a lost host.
class RemoteGroup : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("client.log", LogLevel::AUDIO);
    host = std::make_unique<HostProcess>(testPluginHost(scratch.path("host.log")));
    group = std::make_unique<ClientConnection>(host->port(), "7");
    ASSERT_TRUE(group->isReady());
    playheads.addPlayhead(mixloom::testing::playheadAt(44100));
  }
  void TearDown() override {
    group.reset();
    // The host ends cleanly once its standard input closes, connections or not.
    const int status = host->finish();
    // One test kills the host on purpose. It then ends with 128 + 9 = 137, which is accepted here;
    // after any other end the status must be 0.
    if (status != 128 + SIGKILL) {
      EXPECT_EQ(status, 0);
    }
    host.reset();
    LoggerFileTest::TearDown();
  }

  // Returns the null id when the load fails. The failure is recorded but does not stop the test,
  // so later checks may fail as a result.
  PluginInstanceId load(const juce::PluginDescription& description, bool enable = true) {
    const auto result = group->loadPlugin(description, std::nullopt);
    EXPECT_EQ(result.errorMessage, "") << description.name;
    const auto id = result.pluginId.value_or(PluginInstanceId::null());
    if (enable) {
      EXPECT_EQ(group->setPluginProcessingEnabled(id, true).errorMessage, "");
    }
    return id;
  }

  int countLogged(LogLevel level, const std::string& start) {
    const auto name = std::string(mixloom::logLevelName(level));
    int count = 0;
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test. Callers can leave out the part of a message that varies.
    for (const auto& line : singleLineEntries(logPath))
      if (line.level == name && line.text.rfind(start, 0) == 0) ++count;
    return count;
  }

  std::unique_ptr<HostProcess> host;
  std::unique_ptr<ClientConnection> group;
  AudioPlayheadDelay playheads;
};

// Walks through the operations in one session, so later steps depend on earlier ones: Echo and
// Tape stay loaded, Echo's gain stays at 0.25, and the call counts at the end add up everything
// before them.
TEST_F(RemoteGroup, EveryOperationRunsOnTheHostsGroupForThisLane) {
  group->ping();
  EXPECT_EQ(host->command("connections"), "connections 1 7");

  const auto loaded = group->loadPlugin(standIn("Echo"), std::nullopt);
  EXPECT_EQ(loaded.errorMessage, "");
  ASSERT_TRUE(loaded.pluginId.has_value());
  const auto echo = *loaded.pluginId;
  EXPECT_EQ(loaded.pluginDescription.name, "Echo");
  ASSERT_TRUE(loaded.parameterLayout.has_value());
  EXPECT_NE(loaded.parameterLayout->getParameterById("gain"), nullptr);
  // A default-constructed juce::Uuid is random, so the host can return this id only by adopting
  // the one it was sent.
  const juce::Uuid chosen;
  EXPECT_EQ(group->loadPlugin(standIn("Tape"), chosen).pluginId, std::optional<PluginInstanceId>(chosen));
  // The refusal goes by name, even though no id was given. This attempt still counts as a call in
  // the metrics below.
  EXPECT_EQ(group->loadPlugin(standIn("Echo"), std::nullopt).errorMessage, "Plugin with same name is already loaded");

  EXPECT_EQ(group->setPluginProcessingEnabled(echo, true).pluginId, std::optional<PluginInstanceId>(echo));
  group->setParameter(echo, "gain", 0.25f);
  EXPECT_FLOAT_EQ(group->getParameterValue(echo, "gain"), 0.25f);
  // The text shows the doubled gain: 0.25 * 2 = 0.50.
  EXPECT_EQ(group->getParameterValueAsText(echo, "gain"), "0.50 x");
  EXPECT_EQ(group->getLatency(), 0);

  // The stand-in doubles its normalised gain; the disabled Tape passes the block.
  auto block = constantBlock(0.5f);
  group->process(block, playheads);
  // Echo multiplies by 0.25 * 2 = 0.5, so samples of 0.5 become 0.25, and Tape leaves them alone.
  EXPECT_TRUE(sameSamples(block, constantBlock(0.25f)));

  const auto state = group->getState(echo);
  EXPECT_EQ(state.errorMessage, "");
  ASSERT_EQ(state.data.getSize(), sizeof(float));
  // Echo's state is its gain as a single float. Setting it on Tape and reading 0.25 back shows
  // that the bytes survive the trip in both directions.
  EXPECT_EQ(group->setState(chosen, state.data).errorMessage, "");
  EXPECT_FLOAT_EQ(group->getParameterValue(chosen, "gain"), 0.25f);

  const auto loads = group->getProcessCpuPerformancePerPlugin();
  EXPECT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads.count(echo), 1u);
  EXPECT_EQ(loads.count(chosen), 1u);

  const auto visibility = group->getPluginGuiVisibility(echo);
  EXPECT_EQ(visibility.errorMessage, "");
  EXPECT_EQ(visibility.visibility, PluginVisibility::hidden);
  EXPECT_EQ(group->setPluginGuiVisibility(PluginInstanceId::null(), PluginVisibility::hidden).errorMessage, "");
  // Requests that get no reply leave nothing behind for the next one.
  group->restorePluginGuiVisibility();
  group->resetProcessing();
  // The request after the two without replies must get its own answer, with Echo's id in it.
  EXPECT_EQ(group->getPluginGuiVisibility(echo).pluginId, std::optional<PluginInstanceId>(echo));
  // Toggling needs an existing plug-in and reports an error for the null id, whereas setting the
  // null id to hidden above succeeds.
  EXPECT_FALSE(group->togglePluginGuiVisibility(PluginInstanceId::null()).errorMessage.isEmpty());

  EXPECT_EQ(group->removePlugin(echo).errorMessage, "");
  // The second removal of the same id fails with a message that names the id, and leaves Tape as
  // the only plug-in.
  EXPECT_EQ(group->removePlugin(echo).errorMessage, "No plugin found for plugin id " + echo.toDashedString());
  EXPECT_EQ(group->getProcessCpuPerformancePerPlugin().size(), 1u);

  // Lets anything still queued run, so that a misplaced reply would be in the log before it is
  // counted.
  pumpFor(100);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Unexpected message received: "), 0);
  const auto& measured = group->getMetrics().metricsById;
  ASSERT_EQ(measured.count(messageIds::getParameterValue), 1u);
  // Two reads: Echo's gain after it was set, and the other plug-in's after it took over the state.
  EXPECT_EQ(measured.at(messageIds::getParameterValue)->callCount, 2);
  // Three loads: Echo, Tape and the refused second Echo. Failed loads are measured too.
  EXPECT_EQ(measured.at(messageIds::loadPlugin)->callCount, 3);
  EXPECT_GT(measured.at(messageIds::process)->rttMax, 0.0);
  // setParameter waits for no reply, so there is no round trip to measure.
  EXPECT_EQ(measured.count(messageIds::setParameter), 0u);
}

TEST_F(RemoteGroup, ALateReplyIsRecognisedAndATimedOutLatencyKeepsTheLastOne) {
  load(describeTestPlugin("Mixloom Test Latency 512"));
  // Gives the group a known latency, which the timed-out request below has to fall back on.
  EXPECT_EQ(group->getLatency(), 512);
  ASSERT_EQ(host->command("delay getLatency 300 1"), "ok");
  EXPECT_EQ(group->getLatency(), 512);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Message timeout reached: getLatency"), 1);
  // The late getLatency reply arrives while this request waits for its own.
  const auto id = group->getProcessCpuPerformancePerPlugin().begin()->first;
  // The state reply is held back longer than the latency reply was, so that the late one can come
  // in first.
  ASSERT_EQ(host->command("delay getState 600 1"), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(group->getState(id).errorMessage, "");
  // The delay is 600 ms; the lower bound of 400 leaves some slack. A much shorter wait would mean
  // that getState had taken the late latency reply for its own.
  EXPECT_GE(millisecondsSince(start), 400.0);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Unexpected message received: getLatency"), 1);
  EXPECT_EQ(group->getLatency(), 512);
}

// Covers both kinds of waiting at once: an asynchronous load whose request the host drops, and a
// blocking load that is waiting when the process dies.
TEST_F(RemoteGroup, KillingTheHostWakesABlockingRequestAtOnceAndFailsPendingLoads) {
  ASSERT_EQ(host->command("drop loadPluginAsync"), "ok");
  ASSERT_EQ(host->command("drop loadPlugin"), "ok");
  std::optional<LoadPluginResult> pending;
  EXPECT_FALSE(group->loadPluginAsync(standIn("Slow"), std::nullopt, [&](LoadPluginResult r) { pending = r; }).has_value());

  // The kill comes from a second thread because this one is blocked inside loadPlugin by then. The
  // 300 ms give that request time to start waiting.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    host->kill();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = group->loadPlugin(standIn("Echo"), std::nullopt);
  const double waited = millisecondsSince(start);
  // Joined before any check, since destroying a thread that is still joinable ends the program.
  killer.join();
  EXPECT_EQ(result.errorMessage, unreachable);
  EXPECT_FALSE(result.pluginId.has_value());
  EXPECT_LT(waited, 5000.0) << "the 60-second time-out was waited out";
  // The reader that saw the end logs it; the woken request may return first.
  pumpUntil([&] { return countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost") > 0; }, 5000);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"), 1);

  // The failure reaches the callback through the message thread, so the test has to pump for it.
  ASSERT_TRUE(pumpUntil([&] { return pending.has_value(); }, 5000));
  EXPECT_EQ(pending->errorMessage, unreachable);

  // From now on every operation answers at once without a host.
  EXPECT_FALSE(group->isReady());
  // No latency was ever fetched in this test, so there is no earlier value to return and the
  // answer is 0.
  EXPECT_EQ(group->getLatency(), 0);
  auto block = constantBlock(0.5f);
  group->process(block, playheads);
  EXPECT_TRUE(sameSamples(block, constantBlock(0.5f)));
  bool called = false;
  const auto immediate = group->loadPluginAsync(standIn("Late"), std::nullopt, [&](LoadPluginResult) { called = true; });
  // A load that fails at once returns its result instead of calling back. The pump below checks
  // that the callback does not report it a second time.
  ASSERT_TRUE(immediate.has_value());
  EXPECT_EQ(immediate->errorMessage, unreachable);
  pumpFor(200);
  EXPECT_FALSE(called);
}

TEST_F(RemoteGroup, TwoAsynchronousLoadsAnsweredInReverseOrderReachTheirOwnCallbacks) {
  // Delays one reply only, the one for Echo, which is requested first. Tape's answer overtakes it.
  ASSERT_EQ(host->command("delay loadPluginAsync 300 1"), "ok");
  std::vector<juce::String> order;
  std::map<juce::String, LoadPluginResult> results;
  for (const auto* name : {"Echo", "Tape"})
    EXPECT_FALSE(group
                     ->loadPluginAsync(standIn(name), std::nullopt,
                                       [&, name = juce::String(name)](LoadPluginResult r) {
                                         // The name is captured by value as a juce::String, so
                                         // each callback keeps its own after the loop has moved
                                         // on.
                                         EXPECT_TRUE(juce::MessageManager::existsAndIsCurrentThread());
                                         order.push_back(name);
                                         results[name] = r;
                                       })
                     .has_value());
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }, 5000));
  // Arrival order alone would not show a mix-up, so the loop below also compares each result's
  // description with the name its callback was made for.
  EXPECT_EQ(order, (std::vector<juce::String>{"Tape", "Echo"}));
  for (const auto& [name, result] : results) {
    EXPECT_EQ(result.errorMessage, "");
    EXPECT_EQ(result.pluginDescription.name, name);
    ASSERT_TRUE(result.parameterLayout.has_value());
    EXPECT_NE(result.parameterLayout->getParameterById("gain"), nullptr);
  }
  EXPECT_EQ(group->getProcessCpuPerformancePerPlugin().size(), 2u);
}

TEST_F(RemoteGroup, AProcessReplyWithoutAFullBufferLeavesTheBlockAsItCame) {
  load(standIn("Echo"));
  struct Case {
    const char* fault;
    bool processed;
  };
  // A full block is 2 channels * 2048 samples * 4 bytes = 16384 bytes, so 16383 is a single byte
  // short and still has to be refused. The last case shows that processing works again after the
  // three faults.
  for (const auto& c : {Case{"short 100 1", false}, Case{"nobuffer 1", false}, Case{"short 16383 1", false},
                        Case{"", true}}) {
    SCOPED_TRACE(c.fault);
    if (*c.fault != 0) {
      ASSERT_EQ(host->command(c.fault), "ok");
    }
    group->setParameter(group->getProcessCpuPerformancePerPlugin().begin()->first, "gain", 0.25f);
    auto block = constantBlock(0.5f);
    group->process(block, playheads);
    // With the gain at 0.25 a processed block holds 0.25 and an untouched one 0.5, so the two
    // outcomes can't be confused.
    EXPECT_TRUE(sameSamples(block, constantBlock(c.processed ? 0.25f : 0.5f)));
  }
  EXPECT_TRUE(group->isReady());
}

TEST_F(RemoteGroup, AFrameWithAWrongMagicNumberEndsTheConnectionWithoutAHang) {
  // Leaves an asynchronous load open, so that the broken frame has both a blocking and a pending
  // request to fail.
  ASSERT_EQ(host->command("drop loadPluginAsync"), "ok");
  std::optional<LoadPluginResult> pending;
  group->loadPluginAsync(standIn("Echo"), std::nullopt, [&](LoadPluginResult r) { pending = r; });
  ASSERT_EQ(host->command("garbage loadPlugin 1"), "ok");
  const auto start = std::chrono::steady_clock::now();
  const auto result = group->loadPlugin(standIn("Tape"), std::nullopt);
  EXPECT_LT(millisecondsSince(start), 5000.0) << "the 60-second time-out was waited out";
  EXPECT_EQ(result.errorMessage, unreachable);
  EXPECT_FALSE(group->isReady());
  // Two requests fail, but the connection is lost once and logged once.
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"), 1);
  ASSERT_TRUE(pumpUntil([&] { return pending.has_value(); }, 5000));
  EXPECT_EQ(pending->errorMessage, unreachable);
  // The host sees the connection closed and removes it.
  ASSERT_TRUE(pumpUntil([&] { return host->command("connections") == "connections 0"; }, 5000));
}

TEST_F(RemoteGroup, APendingLoadNoticesAReaderThatStoppedWithoutAnyRequestWaiting) {
  // Here the broken frame answers the asynchronous load itself. No blocking request is waiting
  // that could discover the dead connection, so the pending load has to be failed without one.
  ASSERT_EQ(host->command("garbage loadPluginAsync 1"), "ok");
  std::optional<LoadPluginResult> pending;
  group->loadPluginAsync(standIn("Echo"), std::nullopt, [&](LoadPluginResult r) { pending = r; });
  ASSERT_TRUE(pumpUntil([&] { return pending.has_value(); }, 5000));
  EXPECT_EQ(pending->errorMessage, unreachable);
  EXPECT_FALSE(group->isReady());
}

TEST_F(RemoteGroup, BytesThatAreNoMessageAreLoggedAndTheConnectionStays) {
  load(describeTestPlugin("Mixloom Test Latency 512"));
  EXPECT_EQ(group->getLatency(), 512);
  ASSERT_EQ(host->command("invalid getLatency 1"), "ok");
  // The unreadable reply yields no latency, so the last known 512 is returned. The request at the
  // end gets a proper reply over the same connection.
  EXPECT_EQ(group->getLatency(), 512);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Invalid message received; "), 1);
  EXPECT_TRUE(group->isReady());
  EXPECT_EQ(group->getLatency(), 512);
}

// Sends one good event and one without a plug-in id, then a stray reply. Only the good event may
// reach the callback, and only the stray reply may be logged as unexpected.
TEST_F(RemoteGroup, ParameterEventsReachTheCallbackOnTheMessageThread) {
  std::vector<std::pair<PluginInstanceId, Parameter>> changes;
  group->onParameterChanged = [&](const PluginInstanceId& id, const Parameter& parameter) {
    EXPECT_TRUE(juce::MessageManager::existsAndIsCurrentThread());
    changes.emplace_back(id, parameter);
  };
  // The host has taken the connection once it has answered on it.
  group->ping();
  const juce::Uuid id;
  // The id goes out in upper case and must still compare equal. The value 1.7 lies above the
  // maximum of 1.0 and arrives as 1.0.
  ASSERT_EQ(host->command("event " + id.toString().toUpperCase().toStdString() + " gain 1.7"), "ok");
  ASSERT_EQ(host->command("event - gain 0.3"), "ok");
  ASSERT_EQ(host->command("stray getLatency"), "ok");
  ASSERT_TRUE(pumpUntil([&] { return !changes.empty(); }, 5000));
  // Leaves time for the event without an id to show up as a second change, if it were delivered.
  pumpFor(200);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, id);
  const auto& parameter = changes[0].second;
  EXPECT_EQ(parameter.id, "gain");
  EXPECT_EQ(parameter.type, ParameterType::continuous);
  EXPECT_EQ(parameter.value, 1.0f);
  EXPECT_EQ(parameter.min, 0.0f);
  EXPECT_EQ(parameter.max, 1.0f);
  EXPECT_EQ(parameter.defaultValue, 0.5f);
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Unexpected message received: getLatency"), 1);
}

TEST_F(RemoteGroup, AnAsynchronousLoadWithoutAReplyFailsAtItsDeadlineAndALateSuccessIsUndone) {
  group->setAsyncLoadDeadline(300);
  // The reply comes after 1000 ms, well past the 300 ms deadline: the load fails first and is
  // answered with success later.
  ASSERT_EQ(host->command("delay loadPluginAsync 1000 1"), "ok");
  std::optional<LoadPluginResult> answer;
  const auto start = std::chrono::steady_clock::now();
  group->loadPluginAsync(standIn("Echo"), std::nullopt, [&](LoadPluginResult r) { answer = r; });
  ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 5000));
  EXPECT_GE(millisecondsSince(start), 300.0);
  EXPECT_EQ(answer->errorMessage, unreachable);
  EXPECT_EQ(countLogged(LogLevel::WARN, "Asynchronous plugin load got no reply in time: "), 1);
  // The caller was already told that the load failed, so the plug-in that turns up late is removed
  // from the host again. Otherwise it would stay loaded with nobody knowing its id.
  ASSERT_TRUE(pumpUntil([&] { return countLogged(LogLevel::WARN, "Removing plugin whose load was answered") == 1; }, 5000));
  EXPECT_TRUE(group->getProcessCpuPerformancePerPlugin().empty());
  // The host refuses a second plug-in of the same name, so this load succeeds only if the late
  // Echo is really gone.
  EXPECT_EQ(group->loadPlugin(standIn("Echo"), std::nullopt).errorMessage, "");
}

TEST_F(RemoteGroup, LanesHaveConnectionsOfTheirOwn) {
  auto other = std::make_unique<ClientConnection>(host->port(), "8");
  ASSERT_TRUE(other->isReady());
  // Echo goes to lane 7 only, so lane 8 must still report no plug-ins.
  load(standIn("Echo"), false);
  EXPECT_TRUE(other->getProcessCpuPerformancePerPlugin().empty());
  // Makes sure that the host has taken the second connection before it lists them.
  other->ping();
  const auto both = host->command("connections");
  // The order of the lanes in the host's answer is not fixed, so both are accepted.
  EXPECT_TRUE(both == "connections 2 7 8" || both == "connections 2 8 7") << both;
  other.reset();
  ASSERT_TRUE(pumpUntil([&] { return host->command("connections") == "connections 1 7"; }, 5000));
  // Closing a group on purpose is not a loss and logs none. Lane 7 keeps its plug-in.
  EXPECT_EQ(countLogged(LogLevel::ERROR, "Connection to out of process plugin host lost"), 0);
  EXPECT_EQ(group->getProcessCpuPerformancePerPlugin().size(), 1u);
}

// Has no host, so each test makes its own group and has to start the log itself.
class RemoteGroupWithoutHost : public LoggerFileTest {};

TEST_F(RemoteGroupWithoutHost, EveryOperationAnswersAtOnce) {
  initialize("client.log", LogLevel::AUDIO);
  juce::StreamingSocket probe;
  // Port 0 lets the system pick a free port. Closing the listener leaves a port number that was
  // just free, so connecting to it should be refused at once.
  ASSERT_TRUE(probe.createListener(0, "127.0.0.1"));
  const int port = probe.getBoundPort();
  probe.close();
  ClientConnection group(port, "0");
  EXPECT_FALSE(group.isReady());
  const auto id = juce::Uuid();
  AudioPlayheadDelay playheads;
  playheads.addPlayhead(mixloom::testing::playheadAt(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(group.loadPlugin(standIn("Echo"), std::nullopt).errorMessage, unreachable);
  EXPECT_EQ(group.removePlugin(id).errorMessage, unreachable);
  EXPECT_EQ(group.getState(id).errorMessage, unreachable);
  EXPECT_EQ(group.getState(id).data.getSize(), 0u);
  EXPECT_EQ(group.setState(id, {}).errorMessage, unreachable);
  // With no host to ask, the getters fall back to neutral values: hidden, 0, an empty text or an
  // empty map.
  EXPECT_EQ(group.getPluginGuiVisibility(id).visibility, PluginVisibility::hidden);
  EXPECT_EQ(group.togglePluginGuiVisibility(id).errorMessage, unreachable);
  EXPECT_EQ(group.setPluginGuiVisibility(id, PluginVisibility::shown).errorMessage, unreachable);
  EXPECT_EQ(group.setPluginProcessingEnabled(id, true).errorMessage, unreachable);
  EXPECT_EQ(group.getParameterValue(id, "gain"), 0.0f);
  EXPECT_EQ(group.getParameterValueAsText(id, "gain"), "");
  EXPECT_TRUE(group.getProcessCpuPerformancePerPlugin().empty());
  EXPECT_EQ(group.getLatency(), 0);
  auto block = constantBlock(0.5f);
  group.process(block, playheads);
  EXPECT_TRUE(sameSamples(block, constantBlock(0.5f)));
  // These three return nothing to check; they only have to come back without waiting.
  group.setParameter(id, "gain", 1.0f);
  group.resetProcessing();
  group.restorePluginGuiVisibility();
  bool called = false;
  const auto immediate = group.loadPluginAsync(standIn("Echo"), std::nullopt, [&](LoadPluginResult) { called = true; });
  ASSERT_TRUE(immediate.has_value());
  EXPECT_EQ(immediate->errorMessage, unreachable);
  // One limit for all the calls above together, so a single one that waited out a long time-out
  // would break it.
  EXPECT_LT(millisecondsSince(start), 1000.0);
  pumpFor(200);
  EXPECT_FALSE(called);
  // Calls that fail for want of a connection are not measured, so they can't distort the
  // round-trip times.
  EXPECT_TRUE(group.getMetrics().metricsById.empty());
}

}  // namespace
