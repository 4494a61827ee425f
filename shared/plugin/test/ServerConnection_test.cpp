// The plug-in host server's core in this process, spoken to by a plain
// recording connection, with the test as the framework's message thread.
#include "ServerConnection.h"

#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include "ConnectionTestSupport.h"
#include "HostProtocol.h"
#include "LogTestSupport.h"
#include "PluginFormats.h"
#include "PluginTestSupport.h"
#include "HostKey.h"
#include "Server.h"

#include <unistd.h>

namespace {

using mixloom::LogLevel;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;
using mixloom::testing::RecordingConnection;
using mixloom::testing::singleLineEntries;

// A listening Server and one connected client that has not yet proved the key. Work that the
// server queues for the message thread runs only while a test pumps; what the reader thread
// answers itself arrives without pumping.
class ServerCore : public LoggerFileTest {
 protected:
  // Logging starts before the server, so that its first lines are caught too. Port 0 lets the
  // system pick a free port, which getPort then reports. The final wait is needed because a
  // successful connect on the client's side does not mean that the server has registered the
  // connection yet.
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("server.log", LogLevel::AUDIO);
    server = std::make_unique<Server>(0, hostKey);
    ASSERT_TRUE(server->isListening());
    ASSERT_TRUE(client.connectToSocket("127.0.0.1", server->getPort(), 5000));
    ASSERT_TRUE(pumpUntil([&] { return server->getNumConnections() == 1; }));
  }
  // Takes things down in the reverse order of SetUp: the client, the server, and the log fixture
  // last, so that the log outlives what writes to it.
  void TearDown() override {
    client.disconnect(10000, juce::InterprocessConnection::Notify::no);
    server.reset();
    LoggerFileTest::TearDown();
  }

  // A failed ASSERT returns from this helper only; the calling test runs on.
  void send(const Message& message) { ASSERT_TRUE(client.sendMessage(message)); }

  // The reply to `request`, pumping the message loop meanwhile; an invalid
  // message when none came within `ms`.
  Message replyTo(const Message& request, int ms = 5000) {
    // Replies are matched to requests by uuid, so others that arrive in between are passed over.
    // `received` is also filled from the connection's side, hence the lock on every look.
    Message found;
    pumpUntil(
        [&] {
          std::lock_guard lock(client.mutex);
          for (const auto& m : client.received)
            if (hostprotocol::uuidOf(m) == hostprotocol::uuidOf(request)) found = m;
          return found.isValid();
        },
        ms);
    return found;
  }

  // A reply that arrives before the pumping starts is not lost, since replyTo searches everything
  // received so far. For a request that should stay unanswered, pass a short `ms`, as the whole
  // time is waited out.
  Message ask(const Message& request, int ms = 5000) {
    send(request);
    return replyTo(request, ms);
  }

  // The lane's side of the proof: init with a nonce, the host's proof
  // checked, then the lane's own.
  // Once the lane is admitted, a later init is an init alone.
  void init(const juce::String& lane) {
    namespace hostkey = mixloom::hostkey;
    // exchange sets the flag and returns its old value, so only the first call in a test goes
    // through the proof. Later calls send a void nonce, which introduction leaves out of the
    // message.
    if (std::exchange(introduced, true)) {
      send(introduction(lane, juce::var()));
      ASSERT_TRUE(ask(Message(messageIds::ping)).isValid());
      return;
    }
    const auto nonce = hostkey::makeNonce();
    const auto answer = ask(introduction(lane, nonce));
    ASSERT_TRUE(answer.isValid());
    const auto hostNonce = answer.getProperty(messageIds::hostNonce).toString();
    // Both proofs cover the same two nonces and differ in the side they name, so neither can stand
    // in for the other.
    ASSERT_TRUE(hostkey::proves(hostKey, hostkey::Side::host, nonce, hostNonce,
                                answer.getProperty(messageIds::hostProof).toString()));
    send(laneProof(hostkey::proof(hostKey, hostkey::Side::lane, nonce, hostNonce)));
    // Ping is answered on the same thread after init is handled.
    ASSERT_TRUE(ask(Message(messageIds::ping)).isValid());
  }

  // A void nonce leaves the property out altogether, which serves a later init as well as the case
  // of an init without a nonce.
  static Message introduction(const juce::String& lane, const juce::var& nonce) {
    Message message(messageIds::init);
    message.setProperty(messageIds::laneId, lane, nullptr);
    if (!nonce.isVoid()) message.setProperty(messageIds::laneNonce, nonce, nullptr);
    return message;
  }

  // The same identifier names both the message type and the property that holds the proof.
  static Message laneProof(const juce::String& proof) {
    Message message(messageIds::laneProof);
    message.setProperty(messageIds::laneProof, proof, nullptr);
    return message;
  }

  // Loads a test plug-in by name and waits for the reply. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the caller gets the null
  // id, so callers that depend on the plug-in should check for it.
  PluginInstanceId loadStandIn(const juce::String& name) {
    Message request(messageIds::loadPlugin);
    request.setProperty(messageIds::pluginDescription,
                        juce::VariantConverter<juce::PluginDescription>::toVar(AudioUnitTestFormat::describe(name)),
                        nullptr);
    const auto reply = ask(request);
    EXPECT_TRUE(reply.isValid());
    const auto result = hostprotocol::readLoadPluginResult(reply);
    EXPECT_EQ(result.errorMessage, "");
    return result.pluginId.value_or(PluginInstanceId::null());
  }

  // rfind with position 0 can match only at the start of the text, so `start` is a prefix. An
  // empty `caller` matches any. The log file is read again on each call, so lines written since
  // the last call are seen.
  bool logged(LogLevel level, const std::string& start, const std::string& caller = {}) {
    const auto name = std::string(mixloom::logLevelName(level));
    for (const auto& line : singleLineEntries(logPath))
      if (line.level == name && line.text.rfind(start, 0) == 0 && (caller.empty() || line.caller == caller)) return true;
    return false;
  }

  std::size_t receivedCount() {
    std::lock_guard lock(client.mutex);
    return client.received.size();
  }

  // Declared before the server that is built from it. Each test has its own fixture object and so
  // its own key.
  const juce::String hostKey = mixloom::hostkey::generate();
  bool introduced = false;
  std::unique_ptr<Server> server;
  RecordingConnection client;
};

// Until the peer has proved that it holds the key nothing of it is handled:
// the first message out of turn, or a wrong proof, closes the connection; the
// only answer a peer ever gets before is the reply to its init.
TEST_F(ServerCore, APeerIsServedOnlyAfterItProvesTheKey) {
  namespace hostkey = mixloom::hostkey;
  // A well-formed key that the server does not hold, so that the proof made with it is wrong in
  // nothing but the key.
  const juce::String otherKey = hostkey::generate();
  struct Case {
    const char* what;
    // Sends its messages; the host nonce is the one the host answered with.
    std::function<void(RecordingConnection&, const juce::String& laneNonce, const juce::String& hostNonce)> prove;
    // When false, `prove` sends the opening message itself, no reply is expected and the host
    // nonce it receives is empty.
    bool sendsInit = true;
  };
  // The first three cases fail on the opening message, the others on the message after a correct
  // init. Each of the wrong proofs differs from a right one in one respect: key, side, host nonce,
  // or being no proof at all.
  const std::vector<Case> cases = {
      {"Ping first", [](auto& peer, auto&, auto&) { peer.sendMessage(Message(messageIds::ping)); }, false},
      {"init without a nonce", [](auto& peer, auto&, auto&) { peer.sendMessage(introduction("1", juce::var())); },
       false},
      {"init with a nonce cut short",
       [](auto& peer, auto&, auto&) { peer.sendMessage(introduction("1", hostkey::makeNonce().dropLastCharacters(1))); },
       false},
      {"Ping in place of the proof", [](auto& peer, auto&, auto&) { peer.sendMessage(Message(messageIds::ping)); }},
      {"a proof under another key",
       [&](auto& peer, auto& lane, auto& host) {
         peer.sendMessage(laneProof(hostkey::proof(otherKey, hostkey::Side::lane, lane, host)));
       }},
      {"the host's own proof sent back",
       [&](auto& peer, auto& lane, auto& host) {
         // Key and nonces are right here; only the side is wrong.
         peer.sendMessage(laneProof(hostkey::proof(hostKey, hostkey::Side::host, lane, host)));
       }},
      {"a proof over another host nonce",
       [&](auto& peer, auto& lane, auto&) {
         // Key and side are right, but the host nonce is not the one this connection was given: a
         // proof holds only for the exchange it was made in.
         peer.sendMessage(laneProof(hostkey::proof(hostKey, hostkey::Side::lane, lane, hostkey::makeNonce())));
       }},
      {"the key itself as the proof", [&](auto& peer, auto&, auto&) { peer.sendMessage(laneProof(hostKey)); }},
  };
  // The fixture's own client stays connected and unproved through the whole loop, so it accounts
  // for the one connection left at the end.
  for (const auto& c : cases) {
    RecordingConnection peer;
    ASSERT_TRUE(peer.connectToSocket("127.0.0.1", server->getPort(), 5000)) << c.what;
    const auto nonce = hostkey::makeNonce();
    juce::String hostNonce;
    std::size_t answers = 0;
    if (c.sendsInit) {
      ASSERT_TRUE(peer.sendMessage(introduction("1", nonce))) << c.what;
      // The reply to init needs no pumping, so a plain wait on the peer is enough.
      ASSERT_TRUE(peer.waitFor([&] { return !peer.received.empty(); })) << c.what;
      std::lock_guard lock(peer.mutex);
      hostNonce = peer.received.front().getProperty(messageIds::hostNonce).toString();
      // The answer proves the host, and carries nothing of the key itself.
      EXPECT_TRUE(hostkey::proves(hostKey, hostkey::Side::host, nonce, hostNonce,
                                  peer.received.front().getProperty(messageIds::hostProof).toString()))
          << c.what;
      EXPECT_FALSE(peer.received.front().getTree().toXmlString().contains(hostKey)) << c.what;
      answers = 1;
    }
    c.prove(peer, nonce, hostNonce);
    // Sent after the failed proof to show that even a valid request now gets no reply. The result
    // is not checked, because the connection may already be closed.
    peer.sendMessage(Message(messageIds::ping));
    // Short waits on the peer alternate with pumping, so that work on the message thread can go on
    // while the loss is awaited.
    EXPECT_TRUE(pumpUntil([&] { return peer.waitFor([&] { return peer.lost > 0; }, std::chrono::milliseconds(1)); })) << c.what;
    std::lock_guard lock(peer.mutex);
    // One reply where init was sent properly, none otherwise; the trailing Ping must not add to
    // it.
    EXPECT_EQ(peer.received.size(), answers) << c.what;
  }
  EXPECT_TRUE(pumpUntil([&] { return server->getNumConnections() == 1; }));
  EXPECT_TRUE(logged(LogLevel::WARN, "Refusing a connection that did not open with init and the host key"));
  // The refusals have not spoiled the server for others: the client that was waiting all along can
  // still be admitted.
  init("2");
  EXPECT_EQ(server->getNumConnections(), 1u);
}

// Where the system cannot tell who connects, waiting peers are bounded and
// the one that waited longest makes room; the owner's, known as such, never
// count and are never closed for others.
TEST(ServerAdmission, OnlyPeersOfUnknownOwnerAreBoundedInNumber) {
  // The owner that each connection reports, and how many of twenty waiting peers should then be
  // closed.
  struct Kind {
    const char* what;
    std::optional<uid_t> owner;
    std::size_t closedOfTwenty;
  };
  // With an unknown owner all but maxPendingConnections are closed; geteuid gives the user this
  // process runs as, for whom none are.
  const std::vector<Kind> kinds = {{"owner unknown", std::nullopt, 20 - Server::maxPendingConnections},
                                   {"the owner", ::geteuid(), 0}};
  for (const auto& kind : kinds) {
    // Replaces the lookup of the peer's owner with a fixed answer, so both kinds can be tried on
    // any system.
    struct Told : ServerConnection {
      explicit Told(std::optional<uid_t> o) : owner(o) {}
      // Stopped here, so that no reader calls into a connection half destroyed.
      ~Told() override { disconnect(10000, Notify::yes); }
      std::optional<uid_t> ownerOfPeer(int) const override { return owner; }
      std::optional<uid_t> owner;
    };
    // The server makes its connections through this factory. The lambda holds `kind` by reference,
    // which is sound because the server ends with the same loop pass.
    Server server(0, mixloom::hostkey::generate(), [&] { return std::make_unique<Told>(kind.owner); });
    ASSERT_TRUE(server.isListening());
    std::vector<std::unique_ptr<RecordingConnection>> peers;
    for (int i = 0; i < 20; ++i) {
      peers.push_back(std::make_unique<RecordingConnection>());
      // These peers send nothing, so every one of them stays unproved and keeps waiting.
      ASSERT_TRUE(peers.back()->connectToSocket("127.0.0.1", server.getPort(), 5000));
      // One at a time, so that which ones waited longest is known.
      pumpFor(20);
    }
    // Gives the last closings time to reach the peers before they are counted.
    pumpFor(300);
    std::size_t closed = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      std::lock_guard lock(peers[i]->mutex);
      if (peers[i]->lost > 0) {
        ++closed;
        // Peers are numbered in order of arrival, so the closed ones must have the lowest numbers.
        EXPECT_LT(i, 20 - Server::maxPendingConnections) << kind.what << ": a later one was closed";
      }
    }
    EXPECT_EQ(closed, kind.closedOfTwenty) << kind.what;
  }
}

TEST_F(ServerCore, TheRealTimeRequestsRunOnTheGroupAndProcessRefusesABlockItCannotTakeWhole) {
  init("3");
  EXPECT_EQ(server->getNumConnections(), 1u);
  const auto id = loadStandIn("Echo");
  ASSERT_FALSE(id.isNull());

  Message enable(messageIds::setPluginProcessingEnabled);
  enable.setProperty(messageIds::pluginId, id);
  enable.setProperty(messageIds::enabled, true, nullptr);
  const auto enabled = hostprotocol::readPluginResult(ask(enable));
  EXPECT_EQ(enabled.errorMessage, "");
  EXPECT_EQ(enabled.pluginId, std::optional<PluginInstanceId>(id));

  Message set(messageIds::setParameter);
  set.setProperty(messageIds::pluginId, id);
  set.setProperty(messageIds::parameterId, "gain", nullptr);
  set.setProperty(messageIds::value, 0.25, nullptr);
  // No reply is awaited here; that the value arrived shows in the processed samples below.
  send(set);
  const auto latency = ask(Message(messageIds::getLatency));
  EXPECT_EQ(static_cast<int>(latency.getProperty(messageIds::latency)), 0);
  EXPECT_GE(static_cast<double>(latency.getProperty(messageIds::serverProcessTimeHires)), 0.0);

  // The stand-in doubles its normalised gain: 0.25 makes a factor of 0.5.
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(block.getWritePointer(channel), 0.5f, 2048);
  Message request(messageIds::process);
  hostprotocol::setAudioBlock(request, block);
  request.setProperty(messageIds::bpm, 120.0, nullptr);
  const auto reply = ask(request);
  ASSERT_TRUE(reply.isValid());
  // Already has the shape that is expected of the reply, as readAudioBlock checks the block
  // against its receiver.
  juce::AudioBuffer<float> out(2, 2048);
  ASSERT_EQ(hostprotocol::readAudioBlock(reply, out), hostprotocol::AudioBlockCheck::read);
  // 0.5 times the factor 0.5 is 0.25, which a float holds exactly, so equality is the right check
  // on every sample.
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(out.getSample(channel, i), 0.25f) << channel << ":" << i;
  EXPECT_EQ(static_cast<double>(reply.getProperty(messageIds::bpm)), 120.0);
  EXPECT_FALSE(reply.hasProperty(messageIds::errorMessage));

  // A block the server cannot take whole is answered at once, without
  // samples and with the reason, and the lane goes on.
  struct Case {
    // `reason` is the text after the common prefix, and is looked for both in the reply and in the
    // log.
    const char* name;
    std::function<void(Message&)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a block cut short",
       [](Message& m) { m.getProperty(messageIds::buffer).getBinaryData()->setSize(100); },
       "2 x 2048 samples declared in 100 bytes"},
      {"no buffer", [](Message& m) { m.removeProperty(messageIds::buffer); }, "no buffer"},
      {"a block of one channel",
       [](Message& m) {
         // This block is complete and consistent in itself; it is refused for its shape alone.
         juce::AudioBuffer<float> mono(1, 2048);
         mono.clear();
         hostprotocol::setAudioBlock(m, mono);
       },
       "1 x 2048 samples, not the receiver's block shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage does not carry over into the next.
    Message damaged(messageIds::process);
    hostprotocol::setAudioBlock(damaged, block);
    c.damage(damaged);
    const auto refused = ask(damaged);
    ASSERT_TRUE(refused.isValid());
    EXPECT_FALSE(refused.hasProperty(messageIds::buffer));
    EXPECT_EQ(refused.getProperty(messageIds::errorMessage).toString(), juce::String("Process block refused: ") + c.reason);
    EXPECT_TRUE(logged(LogLevel::ERROR, std::string("Process block refused: ") + c.reason));
  }
  // The same connection still answers after all three refusals.
  EXPECT_TRUE(ask(Message(messageIds::ping)).isValid());
}

TEST_F(ServerCore, QueuedRequestsAreHandledInOrderAndAFullQueueDropsTheRest) {
  init("1");
  const auto id = loadStandIn("Echo");
  // The message thread is not pumped while they arrive.
  std::vector<Message> requests;
  // More than the queue takes: 255 are kept, so the last 45 must be dropped.
  for (int i = 0; i < 300; ++i) {
    Message request(messageIds::getParameterValue);
    request.setProperty(messageIds::pluginId, id);
    request.setProperty(messageIds::parameterId, "gain", nullptr);
    requests.push_back(request);
    send(request);
  }
  // All 300 have been read once a Ping after them is answered on the reader thread.
  Message ping(messageIds::ping);
  send(ping);
  // Waits on the client directly, because replyTo would pump and start emptying the queue before
  // all requests are in.
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() > 0 && hostprotocol::uuidOf(client.received.back()) == hostprotocol::uuidOf(ping); }));
  {
    std::lock_guard lock(client.mutex);
    // Removes the Ping's reply and those from the set-up, so that reply i below belongs to request
    // i.
    client.received.clear();
  }
  pumpUntil([&] { return receivedCount() >= 255; });
  // Goes on pumping past the 255th reply, so that a late answer to a dropped request would be
  // counted.
  pumpFor(300);
  std::lock_guard lock(client.mutex);
  ASSERT_EQ(client.received.size(), 255u);
  for (std::size_t i = 0; i < 255; ++i) {
    // Matching uuids in sequence prove two things at once: the order was kept, and the requests
    // dropped were the last ones, not earlier ones pushed out.
    EXPECT_EQ(hostprotocol::uuidOf(client.received[i]), hostprotocol::uuidOf(requests[i])) << i;
    EXPECT_FLOAT_EQ(static_cast<float>(static_cast<double>(client.received[i].getProperty(messageIds::value))), 0.5f);
  }
}

TEST_F(ServerCore, UnknownTypesAndBytesThatAreNoMessageAreLoggedAndNotAnswered) {
  init("1");
  // No reply is expected, so the wait is kept to 300 ms.
  EXPECT_FALSE(ask(Message(juce::Identifier("frobnicate")), 300).isValid());
  EXPECT_TRUE(logged(LogLevel::WARN, "Unkown message: <?xml", "handleMainThreadMessage"));
  // A payload that does not begin with a tree type.
  const char garbage[] = "\0\x02not a tree";
  // The length is given explicitly because the data begins with a zero byte; the - 1 leaves out
  // the terminator that the literal adds.
  ASSERT_EQ(client.sendRawPayload(juce::MemoryBlock(garbage, sizeof garbage - 1)), InterprocessConnection::SendResult::sent);
  // A reply here shows that the bad payload did not close the connection, and that it was dealt
  // with before the log is read.
  ASSERT_TRUE(ask(Message(messageIds::ping)).isValid());
  EXPECT_TRUE(logged(LogLevel::ERROR, "Invalid message received; ", "ServerConnection::messageReceived"));
}

TEST_F(ServerCore, ASecondInitStartsAFreshGroupAndALostConnectionIsRemoved) {
  init("3");
  const auto id = loadStandIn("Echo");
  Message state(messageIds::getState);
  state.setProperty(messageIds::pluginId, id);
  // The control: under the first init the id is known, so the failure below comes from the second
  // init.
  EXPECT_EQ(hostprotocol::readStateResult(ask(state)).errorMessage, "");
  init("4");
  Message again(messageIds::getState);
  again.setProperty(messageIds::pluginId, id);
  const auto reply = ask(again);
  // The id belonged to the earlier group, and the plug-ins of that group are gone for this
  // connection.
  EXPECT_TRUE(hostprotocol::readStateResult(reply).errorMessage.startsWith("No plugin found for plugin id "));
  EXPECT_EQ(reply.getProperty(messageIds::memoryBlock).toString(), "");
  // The request's id stays in the reply when the result names none.
  EXPECT_EQ(reply.getOptionalPluginId(messageIds::pluginId), std::optional<PluginInstanceId>(id));

  client.disconnect(10000, juce::InterprocessConnection::Notify::no);
  // Removal happens while the message loop is pumped; the log line then names lane 4, from the
  // latest init.
  ASSERT_TRUE(pumpUntil([&] { return server->getNumConnections() == 0; }));
  EXPECT_TRUE(logged(LogLevel::INFO, "Removing server connection for lane 4", "Server::createConnectionObject"));
}

TEST_F(ServerCore, AsynchronousLoadsAnswerWhenTheLoadHasEnded) {
  init("1");
  Message first(messageIds::loadPluginAsync);
  first.setProperty(messageIds::pluginDescription,
                    juce::VariantConverter<juce::PluginDescription>::toVar(AudioUnitTestFormat::describe("Echo")), nullptr);
  // The reply carries the uuid of the request even though the load ends later, so ask can wait for
  // it as for any other.
  const auto loaded = hostprotocol::readLoadPluginResult(ask(first));
  EXPECT_EQ(loaded.errorMessage, "");
  ASSERT_TRUE(loaded.pluginId.has_value());
  ASSERT_TRUE(loaded.parameterLayout.has_value());
  EXPECT_NE(loaded.parameterLayout->getParameterById("gain"), nullptr);

  // The same description again while the first plug-in is still loaded.
  Message same(messageIds::loadPluginAsync);
  same.setProperty(messageIds::pluginDescription,
                   juce::VariantConverter<juce::PluginDescription>::toVar(AudioUnitTestFormat::describe("Echo")), nullptr);
  const auto refused = ask(same);
  EXPECT_EQ(refused.getProperty(messageIds::errorMessage).toString(), "Plugin with same name is already loaded");
  EXPECT_FALSE(refused.hasProperty(messageIds::parameterLayout));

  const auto cpu = ask(Message(messageIds::getProcessCpuPerformancePerPlugin));
  // One child only: the refused load left no second entry behind, and the entry present is that of
  // the first load.
  ASSERT_EQ(cpu.getNumChildren(), 1);
  EXPECT_EQ(cpu.getChild(0).getProperty(messageIds::pluginId).toString(), loaded.pluginId->toDashedString());
}

}  // namespace
