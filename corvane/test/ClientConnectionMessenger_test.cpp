// The messenger alone against the test plug-in host in a child process.
#include "ClientConnectionMessenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LogTestSupport.h"
#include "PluginTestSupport.h"
#include "RemoteTestSupport.h"

namespace {

using corvane::testing::HostProcess;
using corvane::testing::testPluginHost;
using mixloom::LogLevel;
using mixloom::testing::LoggerFileTest;
using mixloom::testing::pumpFor;
using mixloom::testing::pumpUntil;
using mixloom::testing::singleLineEntries;

// Starts a test host and a log file for each test. The log is read back from disk, so a test can
// check what the messenger wrote as well as what it returned.
class Messenger : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    initialize("client.log", LogLevel::AUDIO);
    host = std::make_unique<HostProcess>(testPluginHost());
  }
  void TearDown() override {
    // A status of 0 means the host ended normally. Messengers declared in a test body are already
    // destroyed by now.
    EXPECT_EQ(host->finish(), 0);
    host.reset();
    LoggerFileTest::TearDown();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> all;
    // The logger's own start-up line is left out, so that the messenger's lines begin at index 0.
    for (const auto& line : singleLineEntries(logPath))
      if (line.caller != "mixloom::Logger::Initialize") all.push_back(line.text);
    return all;
  }
  bool logged(const std::string& text) {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::unique_ptr<HostProcess> host;
};

// The inner scope destroys the messenger before the log is read, so a loss wrongly logged on
// closing would be found.
TEST_F(Messenger, ConnectingIntroducesTheLaneAndClosingLogsNoLoss) {
  {
    ClientConnectionMessenger messenger(host->port(), "12");
    EXPECT_TRUE(messenger.isReady());
    // The answered ping shows that the host has read from this connection, so its list of
    // connections can be checked.
    ASSERT_TRUE(messenger.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
    EXPECT_EQ(host->command("connections"), "connections 1 12");
  }
  const auto all = texts();
  const std::vector<std::string> expected = {"Connecting to " + std::to_string(host->port()), "Connection succeeded",
                                             "Init message sent"};
  // Has to hold before the next line, since begin() + 3 would run past the end of a shorter log.
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), expected);
  EXPECT_FALSE(logged("Connection to out of process plugin host lost"));
}

TEST_F(Messenger, AHangUpIsLoggedAndReportedOnTheMessageThreadOnce) {
  std::atomic<int> lost{0};
  ClientConnectionMessenger::Handlers handlers;
  handlers.onConnectionLost = [&] {
    EXPECT_TRUE(juce::MessageManager::existsAndIsCurrentThread());
    ++lost;
  };
  ClientConnectionMessenger messenger(host->port(), "1", std::move(handlers));
  ASSERT_TRUE(messenger.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
  ASSERT_EQ(host->command("hangup"), "ok");
  ASSERT_TRUE(pumpUntil([&] { return lost.load() == 1; }, 5000));
  // One report has arrived; pumping on gives a second one time to show itself in the count.
  pumpFor(100);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(messenger.isReady());
  EXPECT_TRUE(logged("Connection to out of process plugin host lost"));
  // A request on a lost connection has to fail rather than return a reply.
  EXPECT_FALSE(messenger.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
}

TEST_F(Messenger, UnsolicitedMessagesGoToTheirHandlerOrAreDroppedSilently) {
  std::vector<juce::String> unexpected;
  // Guards the list against a handler that runs on another thread while the test reads it.
  std::mutex guard;
  ClientConnectionMessenger::Handlers handlers;
  handlers.onUnexpectedMessage = [&](Message message) {
    std::lock_guard lock(guard);
    unexpected.push_back(message.getType().toString());
  };
  ClientConnectionMessenger listening(host->port(), "1", std::move(handlers));
  ClientConnectionMessenger deaf(host->port(), "2");
  ASSERT_TRUE(listening.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
  ASSERT_TRUE(deaf.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
  ASSERT_EQ(host->command("stray getLatency"), "ok");
  // A Ping answered after the stray message shows it has been sorted.
  ASSERT_TRUE(listening.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
  ASSERT_TRUE(deaf.sendMessageBlocking(Message(messageIds::ping), 1000).has_value());
  std::lock_guard lock(guard);
  EXPECT_EQ(unexpected, (std::vector<juce::String>{"getLatency"}));
  // The stray message may not be logged by either messenger, with a handler or without one.
  for (const auto& text : texts()) EXPECT_EQ(text.find("getLatency"), std::string::npos) << text;
}

TEST_F(Messenger, AnAsynchronousReplyPostedBeforeTheMessengerWentIsDropped) {
  bool delivered = false;
  ClientConnectionMessenger::Handlers handlers;
  handlers.onAsyncMessage = [&](Message) { delivered = true; };
  auto messenger = std::make_unique<ClientConnectionMessenger>(host->port(), "1", std::move(handlers));
  // Ping is answered on the host's reader thread, so its reply is posted here
  // while this thread does not pump.
  messenger->sendMessageAsync(Message(messageIds::ping));
  // Gives the reply time to arrive and be posted. Sleeping runs no posted messages, so the
  // messenger is destroyed while the reply is still queued, and the pump after that would deliver
  // it if nothing stopped it.
  juce::Thread::sleep(300);
  messenger.reset();
  pumpFor(200);
  EXPECT_FALSE(delivered);

  ClientConnectionMessenger::Handlers kept;
  kept.onAsyncMessage = [&](Message message) {
    EXPECT_EQ(message.getType(), messageIds::ping);
    delivered = true;
  };
  // The counterpart: the same request is delivered while its messenger lives, so the check above
  // didn't pass merely because ping has no reply.
  ClientConnectionMessenger alive(host->port(), "1", std::move(kept));
  alive.sendMessageAsync(Message(messageIds::ping));
  EXPECT_TRUE(pumpUntil([&] { return delivered; }, 5000));
}

TEST_F(Messenger, ATimedOutRequestLeavesNothingForTheNext) {
  ClientConnectionMessenger messenger(host->port(), "1");
  // The host swallows one getLatency request, so the 150 ms below run out without a reply.
  ASSERT_EQ(host->command("drop getLatency 1"), "ok");
  EXPECT_FALSE(messenger.sendMessageBlocking(Message(messageIds::getLatency), 150).has_value());
  EXPECT_TRUE(logged("Message timeout reached: getLatency"));
  // A connection-thread request that timed out holds further ones back
  // until the host answers the probe sent after it.
  EXPECT_TRUE(logged("Out of process plugin host does not answer; audio passes unprocessed until it does"));
  // The next request is sent only once the stall is over, or it could be held back instead of
  // reaching the host.
  ASSERT_TRUE(pumpUntil([&] { return !messenger.isStalled(); }, 5000));
  const auto reply = messenger.sendMessageBlocking(Message(messageIds::getLatency), 1000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->hasProperty(messageIds::latency));
  // The request that timed out must have cleaned up after itself, so the one after it finds no
  // trace of an unfinished exchange.
  EXPECT_FALSE(logged("Failed to handle previous blocking message"));
}

}  // namespace
