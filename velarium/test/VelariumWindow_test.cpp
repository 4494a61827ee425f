// Velarium in a child process on the test's X server: an editor window shown
// for a lane, and a message thread held up inside the X server (grabbed by
// the test) while another lane floods its queue.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "HostKey.h"
#include "ClientConnection.h"
#include "Connection.h"
#include "PluginTestSupport.h"
#include "VelariumProcess.h"
#include "XServerGrab.h"

namespace {

using mixloom::testing::describeTestPlugin;
using velarium::testing::VelariumProcess;
using velarium::testing::XServerGrab;

// A lane spoken to frame by frame, so that requests can go out without
// waiting for their replies.
class RawLane {
 public:
  explicit RawLane(int port) { EXPECT_TRUE(socket.connect("127.0.0.1", port, 5000)); }

  Message send(Message message) {
    juce::MemoryOutputStream payload;
    message.writeToStream(payload);
    juce::MemoryOutputStream frame;
    frame.writeInt(static_cast<int>(messageMagicHeader));
    frame.writeInt(static_cast<int>(payload.getDataSize()));
    frame << payload.getMemoryBlock();
    EXPECT_EQ(socket.write(frame.getData(), static_cast<int>(frame.getDataSize())),
              static_cast<int>(frame.getDataSize()));
    return message;
  }

  // The next message, or an invalid one when none came within `ms`.
  Message receive(int ms = 10000) {
    juce::uint32 header[2];
    if (!readExactly(header, sizeof header, ms)) return {};
    juce::MemoryBlock payload(juce::ByteOrder::swapIfBigEndian(header[1]));
    if (!readExactly(payload.getData(), payload.getSize(), ms)) return {};
    return Message::fromBinaryData(payload);
  }

 private:
  bool readExactly(void* into, std::size_t size, int ms) {
    auto* bytes = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
      if (socket.waitUntilReady(true, ms) != 1) return false;
      const int read = socket.read(bytes + got, static_cast<int>(size - got), false);
      if (read <= 0) return false;
      got += static_cast<std::size_t>(read);
    }
    return true;
  }

  juce::StreamingSocket socket;
};

// Introduces the lane with the key of the program on the port: init with a
// nonce, the program's proof checked, then the lane's own.
void introduce(RawLane& lane, int port, const juce::String& laneId) {
  namespace hostkey = mixloom::hostkey;
  const auto key = hostkey::readFor(port);
  const auto nonce = hostkey::makeNonce();
  Message init(messageIds::init);
  init.setProperty(messageIds::laneId, laneId, nullptr);
  init.setProperty(messageIds::laneNonce, nonce, nullptr);
  lane.send(init);
  const auto answer = lane.receive();
  ASSERT_TRUE(answer.isValid());
  const auto hostNonce = answer.getProperty(messageIds::hostNonce).toString();
  ASSERT_TRUE(hostkey::proves(key, hostkey::Side::host, nonce, hostNonce,
                              answer.getProperty(messageIds::hostProof).toString()));
  Message proof(messageIds::laneProof);
  proof.setProperty(messageIds::laneProof, hostkey::proof(key, hostkey::Side::lane, nonce, hostNonce), nullptr);
  lane.send(proof);
}

class VelariumOnDisplay : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(program.stop(SIGTERM), 0); }
  VelariumProcess program;
};

TEST_F(VelariumOnDisplay, AnEditorWindowOpensAndClosesForTheLane) {
  ClientConnection lane(program.port(), "2");
  ASSERT_TRUE(lane.isReady());
  const auto loaded = lane.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt);
  ASSERT_EQ(loaded.errorMessage, "");
  const auto id = *loaded.pluginId;
  EXPECT_EQ(lane.setPluginGuiVisibility(id, PluginVisibility::shown).errorMessage, "");
  EXPECT_EQ(lane.getPluginGuiVisibility(id).visibility, PluginVisibility::shown);
  const auto toggled = lane.togglePluginGuiVisibility(id);
  EXPECT_EQ(toggled.errorMessage, "");
  EXPECT_EQ(toggled.visibility, PluginVisibility::hidden);
  EXPECT_EQ(lane.getPluginGuiVisibility(id).visibility, PluginVisibility::hidden);
  // Quitting with a window that was open tears it down with the program.
  EXPECT_EQ(lane.setPluginGuiVisibility(id, PluginVisibility::shown).errorMessage, "");
}

TEST_F(VelariumOnDisplay, AFloodWhileTheMessageThreadIsHeldGetsTheFirst255RepliesInOrder) {
  RawLane busy(program.port());
  introduce(busy, program.port(), "1");
  Message load(messageIds::loadPlugin);
  load.setProperty(messageIds::pluginDescription,
                   juce::VariantConverter<juce::PluginDescription>::toVar(describeTestPlugin("Mixloom Test Gain")),
                   nullptr);
  busy.send(load);
  const auto loaded = busy.receive();
  ASSERT_TRUE(loaded.isValid());
  ASSERT_EQ(loaded.getProperty(messageIds::errorMessage).toString(), "");

  // With the X server grabbed, showing the window stops the program's
  // message thread inside its first round trip to the server.
  XServerGrab grab;
  ASSERT_TRUE(grab.ok());
  Message show(messageIds::setPluginGuiVisibility);
  show.setProperty(messageIds::pluginId, loaded.getProperty(messageIds::pluginId), nullptr);
  show.setProperty(messageIds::pluginVisibility, static_cast<int>(PluginVisibility::shown), nullptr);
  busy.send(show);
  juce::Thread::sleep(300);

  RawLane flood(program.port());
  introduce(flood, program.port(), "2");
  std::vector<juce::String> sent;
  for (int i = 0; i < 300; ++i) {
    Message ask(messageIds::getProcessCpuPerformancePerPlugin);
    sent.push_back(flood.send(ask).getProperty(messageIds::messageUuid).toString());
  }
  // Ping is answered on the connection's own thread, after it read all 300.
  const auto ping = flood.send(Message(messageIds::ping));
  const auto pong = flood.receive();
  ASSERT_TRUE(pong.isValid());
  EXPECT_EQ(pong.getType(), messageIds::ping);
  EXPECT_FALSE(busy.receive(200).isValid());

  grab.release();
  const auto shown = busy.receive();
  ASSERT_TRUE(shown.isValid());
  EXPECT_EQ(shown.getProperty(messageIds::errorMessage).toString(), "");
  for (std::size_t i = 0; i < 255; ++i) {
    const auto reply = flood.receive();
    ASSERT_TRUE(reply.isValid()) << i;
    EXPECT_EQ(reply.getProperty(messageIds::messageUuid).toString(), sent[i]) << i;
  }
  EXPECT_FALSE(flood.receive(500).isValid());
}

}  // namespace
