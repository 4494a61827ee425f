#include "Message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using mixloom::testing::RecordingConnection;
using mixloom::testing::RecordingServer;

bool isLowerHex(const juce::String& text) { return text.containsOnly("0123456789abcdef"); }

TEST(Message, ANewMessageCarriesOnlyAFreshUndashedUuid) {
  Message first(messageIds::loadPlugin);
  Message second(messageIds::loadPlugin);
  EXPECT_EQ(first.getType(), messageIds::loadPlugin);
  ASSERT_EQ(first.getNumProperties(), 1);
  EXPECT_EQ(first.getPropertyName(0), messageIds::messageUuid);
  const auto uuid = first.getProperty(messageIds::messageUuid).toString();
  EXPECT_EQ(uuid.length(), 32);
  EXPECT_TRUE(isLowerHex(uuid)) << uuid;
  EXPECT_NE(uuid, second.getProperty(messageIds::messageUuid).toString());
  EXPECT_EQ(messageIds::ping.toString(), "Ping");
}

TEST(Message, CopiesShareOneTree) {
  Message original(messageIds::getLatency);
  Message copy = original;
  copy.setProperty(messageIds::latency, 128, nullptr);
  EXPECT_EQ(static_cast<int>(original.getProperty(messageIds::latency)), 128);
}

TEST(Message, PluginIdsAreStoredDashedAndReadInEitherForm) {
  const juce::Uuid id;
  Message message(messageIds::removePlugin);
  EXPECT_FALSE(message.getOptionalPluginId(messageIds::pluginId).has_value());
  message.setProperty(messageIds::pluginId, id);
  const auto text = message.getProperty(messageIds::pluginId).toString();
  EXPECT_EQ(text, id.toDashedString());
  EXPECT_EQ(text.length(), 36);
  EXPECT_EQ(message.getOptionalPluginId(messageIds::pluginId), std::optional<PluginInstanceId>(id));
  message.setProperty(messageIds::pluginId, id.toString(), nullptr);
  EXPECT_EQ(message.getOptionalPluginId(messageIds::pluginId), std::optional<PluginInstanceId>(id));
}

TEST(MessageValueForms, MemoryBlocksTravelAsBase64ByteForByte) {
  juce::MemoryBlock block;
  for (int i = 0; i < 1000; ++i) block.append(&i, 1);
  const auto text = juce::VariantConverter<juce::MemoryBlock>::toVar(block);
  EXPECT_TRUE(text.isString());
  EXPECT_EQ(juce::VariantConverter<juce::MemoryBlock>::fromVar(text), block);
  // An independent encoder agrees on the text.
  juce::MemoryBlock abc("abcd", 4);
  EXPECT_EQ(juce::VariantConverter<juce::MemoryBlock>::toVar(abc).toString(), "YWJjZA==");
  EXPECT_EQ(juce::VariantConverter<juce::MemoryBlock>::toVar({}).toString(), "");
  EXPECT_EQ(juce::VariantConverter<juce::MemoryBlock>::fromVar(juce::String()).getSize(), 0u);
}

TEST(MessageValueForms, PluginDescriptionsTravelAsXmlText) {
  juce::PluginDescription description;
  description.name = "Tape Echo";
  description.pluginFormatName = "VST3";
  description.manufacturerName = "Someone";
  description.fileOrIdentifier = "/plugins/Tape Echo.vst3";
  description.uniqueId = 1234;
  description.numInputChannels = 2;
  description.numOutputChannels = 2;
  description.isInstrument = false;
  const auto text = juce::VariantConverter<juce::PluginDescription>::toVar(description).toString();
  EXPECT_TRUE(text.startsWith("<?xml")) << text;
  EXPECT_TRUE(text.contains("\r\n"));
  Message message(messageIds::loadPlugin);
  message.setProperty(messageIds::pluginDescription, text, nullptr);
  const auto back = message.getPluginDescription();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->isDuplicateOf(description));
  EXPECT_EQ(back->name, description.name);
  EXPECT_EQ(back->manufacturerName, description.manufacturerName);
  EXPECT_EQ(back->numInputChannels, 2);

  for (const juce::var& bad : {juce::var("not xml at all"), juce::var(), juce::var(3)}) {
    message.setProperty(messageIds::pluginDescription, bad, nullptr);
    const auto empty = message.getPluginDescription();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->name.isEmpty());
    EXPECT_TRUE(empty->fileOrIdentifier.isEmpty());
  }
}

TEST(MessageValueForms, ParameterLayoutsRoundTripAsNestedBinaryTrees) {
  ParameterLayout layout;
  Parameter a("a", ParameterType::choice, 0, 1, 1, std::nullopt, {"x", "y"});
  a.name = "Mode";
  a.numSteps = 4;
  a.value = 0;
  layout.addParameter(a);
  layout.addParameter(Parameter("b", ParameterType::continuous, -2.5f, 7.25f, 0.125f, 0.5f));

  const auto var = juce::VariantConverter<ParameterLayout>::toVar(layout);
  ASSERT_TRUE(var.isBinaryData());
  const auto tree = Message::fromBinaryData(*var.getBinaryData());
  EXPECT_EQ(tree.getType().toString(), "ParameterLayout");
  EXPECT_TRUE(tree.hasProperty(messageIds::messageUuid));
  ASSERT_EQ(tree.getNumChildren(), 2);
  EXPECT_EQ(tree.getChild(0).getType().toString(), "Parameter");
  EXPECT_NE(tree.getChild(0).getProperty(messageIds::messageUuid),
            tree.getChild(1).getProperty(messageIds::messageUuid));
  EXPECT_FALSE(tree.getChild(1).hasProperty(ParameterLayoutIds::numSteps));
  EXPECT_FALSE(tree.getChild(1).hasProperty(ParameterLayoutIds::options));
  EXPECT_FALSE(tree.getChild(0).hasProperty(ParameterLayoutIds::centerValue));

  const auto back = juce::VariantConverter<ParameterLayout>::fromVar(var);
  ASSERT_EQ(back.getParameters().size(), 2u);
  const auto& ra = *back.getParameters()[0];
  const auto& rb = *back.getParameters()[1];
  EXPECT_EQ(ra.id, "a");
  EXPECT_EQ(ra.name, "Mode");
  EXPECT_EQ(ra.type, ParameterType::choice);
  EXPECT_EQ(ra.numSteps, std::optional<int>(4));
  EXPECT_FALSE(ra.centerValue.has_value());
  EXPECT_EQ(ra.options, juce::StringArray({"x", "y"}));
  EXPECT_EQ(ra.value, ra.defaultValue);
  EXPECT_EQ(ra.defaultValue, 1.0f);
  EXPECT_EQ(rb.id, "b");
  EXPECT_EQ(rb.type, ParameterType::continuous);
  EXPECT_EQ(rb.min, -2.5f);
  EXPECT_EQ(rb.max, 7.25f);
  EXPECT_EQ(rb.defaultValue, 0.125f);
  EXPECT_EQ(rb.value, 0.125f);
  EXPECT_FALSE(rb.numSteps.has_value());
  EXPECT_EQ(rb.centerValue, std::optional<float>(0.5f));
  EXPECT_TRUE(rb.options.isEmpty());
  EXPECT_EQ(rb.processorParameter, nullptr);
}

juce::String wireOptions(const juce::var& layoutVar) {
  return Message::fromBinaryData(*layoutVar.getBinaryData()).getChild(0).getProperty(ParameterLayoutIds::options);
}

TEST(MessageValueForms, OptionsSurviveEvenWhenTheyHoldTheSeparatorOrQuotes) {
  const std::vector<juce::StringArray> lists = {
      {"x", "y"},
      {"Low | High", "Mid"},
      {"say \"hi\"", "\"", "|", "||"},
      {"a", "", "b"},
      {"\"quoted\"|tail", "x\"\"y"},
  };
  for (const auto& options : lists) {
    SCOPED_TRACE(options.joinIntoString(" , "));
    ParameterLayout layout;
    layout.addParameter(Parameter("p", ParameterType::choice, 0, 1, 0, std::nullopt, options));
    const auto var = juce::VariantConverter<ParameterLayout>::toVar(layout);
    const auto back = juce::VariantConverter<ParameterLayout>::fromVar(var);
    ASSERT_EQ(back.getParameters().size(), 1u);
    EXPECT_EQ(back.getParameters()[0]->options, options);
  }
  // Plain options keep the plain joined form on the wire.
  ParameterLayout plain;
  plain.addParameter(Parameter("p", ParameterType::choice, 0, 2, 0, std::nullopt, {"Off", "Slow", "Fast"}));
  EXPECT_EQ(wireOptions(juce::VariantConverter<ParameterLayout>::toVar(plain)), "Off|Slow|Fast");
  ParameterLayout special;
  special.addParameter(Parameter("p", ParameterType::choice, 0, 1, 0, std::nullopt, {"A|B", "C"}));
  EXPECT_EQ(wireOptions(juce::VariantConverter<ParameterLayout>::toVar(special)), "\"A|B\"|C");
}

TEST(MessageValueForms, ALayoutThatIsNotBinaryDataReadsEmpty) {
  EXPECT_TRUE(juce::VariantConverter<ParameterLayout>::fromVar(juce::var("a|b")).getParameters().empty());
  EXPECT_TRUE(juce::VariantConverter<ParameterLayout>::fromVar(juce::var()).getParameters().empty());
}

juce::MemoryBlock bytes(std::initializer_list<int> values) {
  juce::MemoryBlock block;
  for (int v : values) {
    const auto byte = static_cast<char>(v);
    block.append(&byte, 1);
  }
  return block;
}

// Decoding runs in a child process so that a crash or a runaway allocation
// shows as a failed exit instead of taking the whole test run down.
TEST(MessageDecoding, DamagedBytesGiveAnInvalidMessageWithoutCrashing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Message sample(messageIds::setParameter);
  sample.setProperty(messageIds::value, 0.5, nullptr);
  sample.appendChild(Message(messageIds::ping));
  juce::MemoryOutputStream good;
  sample.writeToStream(good);
  const auto goodBytes = good.getMemoryBlock();

  struct Case {
    const char* name;
    juce::MemoryBlock data;
    bool valid;
  };
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"a zero byte", bytes({0}), false},
      {"a type and nothing else", bytes({'P', 'i', 'n', 'g', 0}), true},
      // type "a", no properties, then a child count of 0x7fffffff
      {"a huge child count", bytes({'a', 0, 0, 4, 0xff, 0xff, 0xff, 0x7f}), false},
      // type "a", then a property count of 0x7fffffff
      {"a huge property count", bytes({'a', 0, 4, 0xff, 0xff, 0xff, 0x7f}), false},
      // one property whose value claims 0x7fffffff bytes
      {"a huge value length", bytes({'a', 0, 1, 1, 'v', 0, 4, 0xff, 0xff, 0xff, 0x7f, 5}), false},
      // an array value claiming two billion elements inside five bytes
      {"a huge array", bytes({'a', 0, 1, 1, 'v', 0, 1, 6, 7, 4, 0xff, 0xff, 0xff, 0x7f, 0}), false},
  };
  // A chain of single children nested far deeper than any message.
  // Built in one allocation: MemoryBlock::append reallocates on every call,
  // which under the address sanitizer maps and unmaps the block each time.
  std::string chain;
  chain.reserve(100000 * 5);
  for (int i = 0; i < 100000; ++i) chain.append("a\0\0\1\1", 5);
  const juce::MemoryBlock deep(chain.data(), chain.size());
  cases.push_back({"nesting 100000 deep", deep, false});
  juce::MemoryBlock truncated(goodBytes.getData(), goodBytes.getSize() / 2);
  cases.push_back({"a message cut in half", truncated, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const auto message = Message::fromBinaryData(c.data);
          std::exit(message.isValid() == c.valid ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  const auto decoded = Message::fromBinaryData(goodBytes);
  EXPECT_TRUE(decoded.isEquivalentTo(sample));
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.beginWaitingForSocket(0, "127.0.0.1"));
    port = server.getBoundPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    server.stop();
    // Connections go before the server object; their destructors join the readers.
    server.connections.clear();
  }
  RecordingServer server;
  int port = 0;
};

TEST_F(Loopback, MessagesCrossWithTheirSendStampsAndComeBackWithBoth) {
  RecordingConnection client;
  ASSERT_TRUE(client.connectToSocket("127.0.0.1", port, 5000));
  auto* peer = server.waitForConnection();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->waitFor([&] { return peer->made == 1; }));

  Message request(messageIds::process);
  juce::MemoryBlock block(16384, true);
  static_cast<float*>(block.getData())[7] = 0.25f;
  request.setProperty(messageIds::buffer,
                                       juce::VariantConverter<juce::MemoryBlock>::toVar(block), nullptr);
  const double before = juce::Time::getMillisecondCounterHiRes();
  ASSERT_TRUE(client.sendMessage(request));
  // The caller's copy holds the client's stamps.
  ASSERT_TRUE(request.hasProperty(messageIds::messageTime));
  const double stamped = request.getProperty(messageIds::messageMsHires);
  EXPECT_GE(stamped, before);
  EXPECT_TRUE(juce::Time::fromISO8601(request.getProperty(messageIds::messageTime).toString()).toMilliseconds() > 0);
  EXPECT_FALSE(request.hasProperty(messageIds::serverTime));

  ASSERT_TRUE(peer->waitFor([&] { return peer->received.size() == 1; }));
  Message arrived = peer->received.front();
  EXPECT_TRUE(arrived.isEquivalentTo(request));
  EXPECT_EQ(juce::VariantConverter<juce::MemoryBlock>::fromVar(arrived.getProperty(messageIds::buffer)), block);

  const auto clientTime = arrived.getProperty(messageIds::messageTime);
  ASSERT_TRUE(peer->sendMessage(arrived));
  EXPECT_TRUE(arrived.hasProperty(messageIds::serverTimeMsHires));
  EXPECT_EQ(arrived.getProperty(messageIds::messageTime), clientTime);

  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == 1; }));
  const auto reply = client.received.front();
  EXPECT_EQ(reply.getProperty(messageIds::messageUuid), request.getProperty(messageIds::messageUuid));
  EXPECT_EQ(static_cast<double>(reply.getProperty(messageIds::messageMsHires)), stamped);
  EXPECT_TRUE(reply.hasProperty(messageIds::serverTime));
}

TEST_F(Loopback, ManyMessagesKeepTheirOrder) {
  RecordingConnection client;
  ASSERT_TRUE(client.connectToSocket("127.0.0.1", port, 5000));
  auto* peer = server.waitForConnection();
  ASSERT_NE(peer, nullptr);
  constexpr int count = 500;
  for (int i = 0; i < count; ++i) {
    Message message(messageIds::setParameter);
    message.setProperty(messageIds::value, i, nullptr);
    ASSERT_TRUE(client.sendMessage(message));
  }
  ASSERT_TRUE(peer->waitFor([&] { return peer->received.size() == count; }));
  for (int i = 0; i < count; ++i) EXPECT_EQ(static_cast<int>(peer->received[i].getProperty(messageIds::value)), i);
}

// The serialising stream is kept from one send to the next, except after a
// large one: frames of any size in any order still arrive as they were sent.
TEST_F(Loopback, FramesOfEverySizeFollowOneAnother) {
  RecordingConnection client;
  ASSERT_TRUE(client.connectToSocket("127.0.0.1", port, 5000));
  auto* peer = server.waitForConnection();
  ASSERT_NE(peer, nullptr);
  std::vector<Message> sent;
  for (const std::size_t size : {std::size_t{10}, std::size_t{3} << 20, std::size_t{16392}, std::size_t{0}, std::size_t{16392}}) {
    Message message(messageIds::process);
    juce::MemoryBlock bytes(size);
    for (std::size_t i = 0; i < size; ++i) static_cast<char*>(bytes.getData())[i] = static_cast<char>(i * 7 + size);
    message.setProperty(messageIds::buffer, std::move(bytes), nullptr);
    ASSERT_TRUE(client.sendMessage(message));
    sent.push_back(message);
  }
  ASSERT_TRUE(peer->waitFor([&] { return peer->received.size() == sent.size(); }));
  // Compared byte by byte here: the framework's own comparison hands an
  // empty block's null pointer to memcmp, which the sanitizers rightly flag.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Message& got = peer->received[i];
    EXPECT_EQ(got.getType(), sent[i].getType()) << i;
    EXPECT_EQ(got.getNumProperties(), sent[i].getNumProperties()) << i;
    const juce::MemoryBlock* gotBytes = got.getProperty(messageIds::buffer).getBinaryData();
    const juce::MemoryBlock* sentBytes = sent[i].getProperty(messageIds::buffer).getBinaryData();
    ASSERT_NE(gotBytes, nullptr) << i;
    ASSERT_EQ(gotBytes->getSize(), sentBytes->getSize()) << i;
    if (sentBytes->getSize() > 0)
      EXPECT_EQ(std::memcmp(gotBytes->getData(), sentBytes->getData(), sentBytes->getSize()), 0) << i;
  }
}

// Read from the descriptors themselves, not from anything the class reports:
// every TCP socket of this process that is connected through the listening
// port, the client's end and the accepted one, has Nagle's algorithm off.
TEST_F(Loopback, BothEndsOfAConnectionSendWithoutNagle) {
  RecordingConnection client;
  ASSERT_TRUE(client.connectToSocket("127.0.0.1", port, 5000));
  auto* peer = server.waitForConnection();
  ASSERT_NE(peer, nullptr);
  int ends = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) continue;
    if (ntohs(local.sin_port) != port && ntohs(remote.sin_port) != port) continue;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1) << (ntohs(local.sin_port) == port ? "accepted end" : "client end");
    ++ends;
  }
  EXPECT_EQ(ends, 2);
}

// The send stamp is written by our own formatter for speed; it must be the
// framework's text in every zone, away from the hours where a zone changes
// its offset (there the framework's offset is its own approximation).
TEST(Connection, SendStampsAreTheFrameworksIsoText) {
  const char* const savedZone = std::getenv("TZ");
  const std::string saved = savedZone != nullptr ? savedZone : "";
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30",
                           "<-0330>3:30<-0230>,M3.2.0,M11.1.0", "<+1245>-12:45"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const juce::int64 day : {juce::int64{20100}, juce::int64{20280}, juce::int64{20468}}) {
      for (const juce::int64 ms : {juce::int64{0}, juce::int64{1}, juce::int64{123}, juce::int64{500}, juce::int64{999},
                                   juce::int64{43199999}, juce::int64{86399999}}) {
        const juce::int64 millis = day * 86400000 + ms;
        EXPECT_EQ(isoTimeStamp(millis), juce::Time(millis).toISO8601(true)) << zone << " " << millis;
      }
    }
  }
  if (savedZone != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Connection, SendingWithoutAConnectionFails) {
  RecordingConnection lonely;
  Message message(messageIds::getLatency);
  EXPECT_FALSE(lonely.sendMessage(message));
}

// Exits 0 when every write to a peer that has gone failed quietly.
int writeToAPeerThatHasGone() {
  std::signal(SIGPIPE, SIG_DFL);
  juce::StreamingSocket listener;
  if (!listener.createListener(0, "127.0.0.1")) return 2;
  RecordingConnection client;
  if (!client.connectToSocket("127.0.0.1", listener.getBoundPort(), 5000)) return 3;
  std::unique_ptr<juce::StreamingSocket> peer(listener.waitForNextConnection());
  // A wrong magic number stops the framework's reader without a word, so
  // nothing notices the hang-up that follows and the writes go on.
  const juce::uint32 wrong[2] = {0x12345678u, 4u};
  peer->write(wrong, sizeof wrong);
  juce::Thread::sleep(100);
  peer.reset();
  Message message(messageIds::process);
  message.setProperty(messageIds::buffer, juce::String::repeatedString("A", 20000), nullptr);
  // The first write after the hang-up is refused by a reset; those after it
  // are the ones that raise the signal.
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    if (!client.sendMessage(message)) ++failures;
    juce::Thread::sleep(1);
  }
  return failures > 0 ? 0 : 4;
}

// In a child with SIGPIPE at its default, which ends the process, as in the
// plug-in host program: writing to a peer that has gone must only fail.
TEST(Connection, WritingToAPeerThatHasGoneNeverRaisesABrokenPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(writeToAPeerThatHasGone()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Loopback, ClosingTheServerEndIsSeenAsALostConnection) {
  RecordingConnection client;
  ASSERT_TRUE(client.connectToSocket("127.0.0.1", port, 5000));
  auto* peer = server.waitForConnection();
  ASSERT_NE(peer, nullptr);
  peer->disconnect(10000, juce::InterprocessConnection::Notify::yes);
  ASSERT_TRUE(client.waitFor([&] { return client.lost == 1; }));
  EXPECT_FALSE(client.sendMessage(Message(messageIds::ping)));
}

void writeWord(juce::StreamingSocket& socket, juce::uint32 word) {
  const auto little = juce::ByteOrder::swapIfBigEndian(word);
  ASSERT_EQ(socket.write(&little, 4), 4);
}

TEST_F(Loopback, GarbageFromARawPeerNeverCrashesTheReader) {
  // Garbage inside a well-formed frame arrives as bytes that read as no message.
  {
    juce::StreamingSocket raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", port, 5000));
    auto* peer = server.waitForConnection();
    ASSERT_NE(peer, nullptr);
    const char garbage[] = {'a', 0, 0, 4, '\xff', '\xff', '\xff', 0x7f};
    writeWord(raw, messageMagicHeader);
    writeWord(raw, sizeof garbage);
    ASSERT_EQ(raw.write(garbage, sizeof garbage), static_cast<int>(sizeof garbage));
    ASSERT_TRUE(peer->waitFor([&] { return peer->received.size() == 1; }));
    EXPECT_FALSE(peer->received.front().isValid());
    // A frame with the wrong magic number ends the connection: nothing that
    // follows is taken for a message. The bad header and a valid frame go in
    // one write, since once the reader has seen the header it hangs up, and a
    // further write of ours would meet the reset (and a broken pipe).
    juce::MemoryOutputStream valid;
    Message(messageIds::ping).writeToStream(valid);
    juce::MemoryOutputStream tail;
    for (const juce::uint32 word : {0x12345678u, 4u, messageMagicHeader, static_cast<juce::uint32>(valid.getDataSize())})
      tail.writeInt(static_cast<int>(word));
    tail.write(valid.getData(), valid.getDataSize());
    ASSERT_EQ(raw.write(tail.getData(), static_cast<int>(tail.getDataSize())), static_cast<int>(tail.getDataSize()));
    ASSERT_TRUE(peer->waitFor([&] { return peer->lost == 1; }));
    EXPECT_EQ(peer->received.size(), 1u);
  }
  server.connections.clear();
  // A peer that announces a frame and then stops sending: closing our end
  // must not wait on it.
  {
    juce::StreamingSocket raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", port, 5000));
    auto* peer = server.waitForConnection();
    ASSERT_NE(peer, nullptr);
    writeWord(raw, messageMagicHeader);
    writeWord(raw, 1000);
    ASSERT_EQ(raw.write("abc", 3), 3);
    juce::Thread::sleep(100);
    const auto start = std::chrono::steady_clock::now();
    server.connections.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A peer that hangs up half-way through a frame is a lost connection; the
  // framework hands over the cut frame padded with zeros, which reads as no
  // message at all.
  {
    auto raw = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE(raw->connect("127.0.0.1", port, 5000));
    auto* peer = server.waitForConnection();
    ASSERT_NE(peer, nullptr);
    writeWord(*raw, messageMagicHeader);
    writeWord(*raw, 1000);
    raw.reset();
    ASSERT_TRUE(peer->waitFor([&] { return peer->lost == 1; }));
    for (const auto& message : peer->received) EXPECT_FALSE(message.isValid());
  }
}

}  // namespace
