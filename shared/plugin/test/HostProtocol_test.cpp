/*
 * Checks how audio blocks, playheads, results and events are written into message properties and
 * read back. Most tests pair a writer with its reader on one message; others build a message by
 * hand to show what the reader does with absent, malformed or out-of-range values. Audio is the
 * strictest part: a block is two counts followed by raw sample words, and the reader either takes
 * the whole block or leaves the receiver's buffer alone. The helpers at the top supply blocks of 2
 * x 2048 samples and compare them bit by bit.
 */
#include "HostProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// The left channel rises from 0 to 2047/4096 and the right one mirrors it below zero, so swapped
// channels or shifted samples show up. Dividing by 4096 is exact in a float, and the right
// channel's first sample is -0.0, which survives only if the bits are carried over.
juce::AudioBuffer<float> rampBlock() {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) block.setSample(channel, i, (channel == 0 ? 1.0f : -1.0f) * static_cast<float>(i) / 4096.0f);
  return block;
}

// A constant block used as a marker: samples that a reader failed to write, or wrote when it
// should not have, stand out against it.
juce::AudioBuffer<float> filled(float value) {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(block.getWritePointer(channel), value, 2048);
  return block;
}

// Compares bits rather than values, so -0.0 differs from 0.0 and a NaN matches itself. Both blocks
// must have at least 2 channels of 2048 samples, since the sizes are not checked.
bool sameSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
  for (int channel = 0; channel < 2; ++channel)
    if (std::memcmp(a.getReadPointer(channel), b.getReadPointer(channel), 2048 * sizeof(float)) != 0) return false;
  return true;
}

// Spells out the expected bytes by shifting, so the result does not depend on the machine's byte
// order: 2048 is 0x800 and gives 00 08 00 00.
std::vector<unsigned char> wordBytes(juce::uint32 word) {
  return {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word >> 16),
          static_cast<unsigned char>(word >> 24)};
}

TEST(HostProtocolAudio, BlocksTravelAsBinaryCountsThenChannelMajorLittleEndianFloatBits) {
  auto block = rampBlock();
  block.setSample(0, 0, 1.0f);
  block.setSample(1, 0, -2.0f);
  Message message(messageIds::process);
  hostprotocol::setAudioBlock(message, block);
  const auto* bytes = message.getProperty(messageIds::buffer).getBinaryData();
  // getBinaryData returns null for a property that is missing or not binary, so this must stop the
  // test before the pointer is used.
  ASSERT_NE(bytes, nullptr);
  // Two counts of 4 bytes each, then 2 x 2048 samples of 4 bytes.
  ASSERT_EQ(bytes->getSize(), 8u + 16384u);
  const auto* raw = static_cast<const unsigned char*>(bytes->getData());
  EXPECT_EQ(std::vector<unsigned char>(raw, raw + 4), wordBytes(2));
  EXPECT_EQ(std::vector<unsigned char>(raw + 4, raw + 8), wordBytes(2048));
  // 1.0f is 0x3f800000, -2.0f is 0xc0000000; the right channel starts after 2048 words.
  EXPECT_EQ(std::vector<unsigned char>(raw + 8, raw + 12), wordBytes(0x3f800000u));
  // The right channel begins after the 8 header bytes and 2048 x 4 = 8192 bytes of left samples.
  EXPECT_EQ(std::vector<unsigned char>(raw + 8 + 8192, raw + 8 + 8196), wordBytes(0xc0000000u));

  // Through the framework's value-tree stream and back, as a frame carries it.
  juce::MemoryOutputStream stream;
  message.writeToStream(stream);
  const auto arrived = Message::fromBinaryData(stream.getMemoryBlock());
  juce::AudioBuffer<float> back(2, 2048);
  // Clearing also sets the buffer's flag for known silence. Reading a block must reset it, or
  // later buffer operations could take the new samples for silence and skip them.
  back.clear();
  EXPECT_EQ(hostprotocol::readAudioBlock(arrived, back), hostprotocol::AudioBlockCheck::read);
  EXPECT_TRUE(sameSamples(back, block));
  EXPECT_FALSE(back.hasBeenCleared());
}

// Whatever the property held before, the block written is exactly this one:
// the server writes its reply into the request's own bytes.
TEST(HostProtocolAudio, WritingOverAnEarlierBufferLeavesOnlyTheNewBlock) {
  struct Case {
    const char* name;
    std::function<void(Message&)> before;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Message&) {}},
      {"Base64 text", [](Message& m) { m.setProperty(messageIds::buffer, "AAAA", nullptr); }},
      {"three bytes", [](Message& m) { m.setProperty(messageIds::buffer, juce::MemoryBlock("abc", 3), nullptr); }},
      {"the same block", [](Message& m) { hostprotocol::setAudioBlock(m, filled(9.0f)); }},
      {"a longer block", [](Message& m) {
         // This block takes 8 + 3 x 4096 x 4 = 49160 bytes, so the property has to shrink to
         // 16392. Leftover bytes would make the counts disagree with the size.
         juce::AudioBuffer<float> longer(3, 4096);
         longer.clear();
         hostprotocol::setAudioBlock(m, longer);
       }},
  };
  const auto block = rampBlock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message(messageIds::process);
    c.before(message);
    // Taken before the write and read after it: the new block must show through this copy as well,
    // which works only while both refer to the same properties.
    const Message sharing = message;
    hostprotocol::setAudioBlock(message, block);
    EXPECT_EQ(message.getProperty(messageIds::buffer).getBinaryData()->getSize(), 8u + 16384u);
    auto back = filled(9.0f);
    ASSERT_EQ(hostprotocol::readAudioBlock(sharing, back), hostprotocol::AudioBlockCheck::read);
    EXPECT_TRUE(sameSamples(back, block));
  }
}

// Each block is held in bytes of exactly its own size, so that a read past
// them shows under the address sanitizer; none may touch the receiver's block.
TEST(HostProtocolAudio, ABlockWhoseCountsDisagreeWithItsBytesOrShapeIsRefusedWhole) {
  // Builds a buffer whose counts and number of sample bytes are chosen separately, so they can
  // contradict each other. The sample bytes are zero, so copying even one of them would alter the
  // receiver's 9.0 samples.
  const auto header = [](juce::uint32 channels, juce::uint32 samples, std::size_t sampleBytes) {
    juce::MemoryBlock bytes(8 + sampleBytes, true);
    auto* raw = static_cast<unsigned char*>(bytes.getData());
    const auto c = wordBytes(channels), s = wordBytes(samples);
    std::copy(c.begin(), c.end(), raw);
    std::copy(s.begin(), s.end(), raw + 4);
    return juce::var(std::move(bytes));
  };
  using Check = hostprotocol::AudioBlockCheck;
  struct Case {
    const char* name;
    juce::var buffer;  // void: no property
    Check expected;
    // Null where only the verdict matters and the wording is not compared.
    const char* text;
  };
  // The byte count is judged before the shape: 3 x 2048 with too few bytes is malformed, while 1 x
  // 2048 with its full 8192 bytes is merely another shape. Two rows aim at overflow: 0x40000000 x
  // 4 samples is 2^32, which is 0 in 32 bits, and 2^31 x 2^31 samples of 4 bytes is 2^64, which is
  // 0 in 64 bits. Either would seem to match a buffer with no samples.
  const std::vector<Case> cases = {
      {"no buffer", juce::var(), Check::missing, "no buffer"},
      {"Base64 text", juce::var("AAAAAA=="), Check::malformed, "a buffer that is not binary data"},
      {"half a header", juce::var(juce::MemoryBlock("\x02\0\0\0", 4)), Check::malformed, "4 bytes, too few for the counts"},
      {"more samples declared than sent", header(2, 4096, 16384), Check::malformed, "2 x 4096 samples declared in 16392 bytes"},
      {"more channels declared than sent", header(3, 2048, 16384), Check::malformed, "3 x 2048 samples declared in 16392 bytes"},
      {"cut short", header(2, 2048, 92), Check::malformed, "2 x 2048 samples declared in 100 bytes"},
      {"a word and a half", header(2, 2048, 6), Check::malformed, "2 x 2048 samples declared in 14 bytes"},
      {"bytes past the block", header(2, 2048, 16392), Check::malformed, "2 x 2048 samples declared in 16400 bytes"},
      {"wraps to nothing in 32 bits", header(0x40000000u, 4, 0), Check::malformed, nullptr},
      {"wraps to nothing in 64 bits", header(0x80000000u, 0x80000000u, 0), Check::malformed, nullptr},
      {"largest counts", header(0xffffffffu, 0xffffffffu, 64), Check::malformed, nullptr},
      {"one well-formed channel", header(1, 2048, 8192), Check::otherShape, "1 x 2048 samples, not the receiver's block shape"},
      {"no samples at all, well-formed", header(0, 0, 0), Check::otherShape, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message(messageIds::process);
    // A void entry leaves the property out altogether, so the reader meets a message that never
    // had a buffer.
    if (!c.buffer.isVoid()) message.setProperty(messageIds::buffer, c.buffer, nullptr);
    auto into = filled(9.0f);
    const auto check = hostprotocol::readAudioBlock(message, into);
    EXPECT_EQ(check, c.expected);
    // A refusal must leave all samples as they were, not just report an error after a partial
    // copy.
    EXPECT_TRUE(sameSamples(into, filled(9.0f)));
    if (c.text != nullptr) {
      EXPECT_EQ(hostprotocol::describeAudioBlock(message, check), c.text);
    }
  }
}

TEST(HostProtocolPlayhead, TheThreeFieldsTravelOnlyTogether) {
  AudioPlayhead full;
  full.position.setBpm(128.0);
  full.position.setTimeInSamples(88200);
  full.position.setPpqPosition(4.25);
  Message message(messageIds::process);
  hostprotocol::setPlayhead(message, full);
  EXPECT_EQ(static_cast<double>(message.getProperty(messageIds::bpm)), 128.0);
  // The sample position must be stored as a 64-bit integer; a 32-bit one would run out after about
  // 13 hours at 44100 samples a second.
  EXPECT_TRUE(message.getProperty(messageIds::timeInSamples).isInt64());
  EXPECT_EQ(static_cast<juce::int64>(message.getProperty(messageIds::timeInSamples)), 88200);
  EXPECT_EQ(static_cast<double>(message.getProperty(messageIds::beatPosition)), 4.25);
  const auto read = hostprotocol::readPlayhead(message).getPosition();
  EXPECT_EQ(*read->getBpm(), 128.0);
  EXPECT_EQ(*read->getTimeInSamples(), 88200);
  EXPECT_EQ(*read->getPpqPosition(), 4.25);
  // The sender never marked its playhead as playing and no such property is checked here: the
  // reader reports a playing transport by itself.
  EXPECT_TRUE(read->getIsPlaying());
  EXPECT_FALSE(read->getTimeSignature().hasValue());

  // The beat position is missing, so the tempo and sample position are held back too. The reader
  // then gives zeros that count as set, so a receiver cannot detect the gap by asking whether a
  // field has a value.
  AudioPlayhead partial;
  partial.position.setBpm(128.0);
  partial.position.setTimeInSamples(10);
  Message without(messageIds::process);
  hostprotocol::setPlayhead(without, partial);
  EXPECT_FALSE(without.hasProperty(messageIds::bpm));
  EXPECT_FALSE(without.hasProperty(messageIds::timeInSamples));
  EXPECT_FALSE(without.hasProperty(messageIds::beatPosition));
  const auto zero = hostprotocol::readPlayhead(without).getPosition();
  EXPECT_EQ(*zero->getBpm(), 0.0);
  EXPECT_EQ(*zero->getTimeInSamples(), 0);
  EXPECT_EQ(*zero->getPpqPosition(), 0.0);
}

TEST(HostProtocolResults, WritersAndReadersAgree) {
  // A default-constructed Uuid is a fresh random one, not the null one.
  const juce::Uuid id;
  Message reply(messageIds::removePlugin);
  hostprotocol::addPluginResult(reply, PluginResult{id, ""});
  EXPECT_EQ(reply.getProperty(messageIds::pluginId).toString(), id.toDashedString());
  auto result = hostprotocol::readPluginResult(reply);
  EXPECT_EQ(result.pluginId, std::optional<PluginInstanceId>(id));
  EXPECT_TRUE(result.errorMessage.isEmpty());

  Message failed(messageIds::removePlugin);
  // Without an id the property is left out rather than written empty, and the reader turns its
  // absence back into no id.
  hostprotocol::addPluginResult(failed, PluginResult{std::nullopt, "No plugin found for plugin id x"});
  EXPECT_FALSE(failed.hasProperty(messageIds::pluginId));
  EXPECT_EQ(hostprotocol::readPluginResult(failed).errorMessage, "No plugin found for plugin id x");
  EXPECT_FALSE(hostprotocol::readPluginResult(failed).pluginId.has_value());

  PluginVisibilityResult shown;
  shown.pluginId = id;
  shown.visibility = PluginVisibility::hiddenByHideAll;
  Message visibility(messageIds::getPluginGuiVisibility);
  hostprotocol::addPluginVisibilityResult(visibility, shown);
  // The enum travels as a plain integer, so changing the numbers of its values would change what
  // the other end reads.
  EXPECT_TRUE(visibility.getProperty(messageIds::pluginVisibility).isInt());
  EXPECT_EQ(hostprotocol::readPluginVisibilityResult(visibility).visibility, PluginVisibility::hiddenByHideAll);

  // An empty state is still written, as an empty string, so the property is present in the reply
  // either way.
  GetPluginStateResult empty;
  Message state(messageIds::getState);
  hostprotocol::addStateResult(state, empty);
  EXPECT_TRUE(state.hasProperty(messageIds::memoryBlock));
  EXPECT_EQ(state.getProperty(messageIds::memoryBlock).toString(), "");
  GetPluginStateResult full;
  // The explicit length of 11 keeps the zero byte in the middle and what follows it; reading the
  // literal as a C string would stop after "state".
  full.data = juce::MemoryBlock("state\0bytes", 11);
  // Writes into the same message again, so the binary state has to replace the empty string.
  hostprotocol::addStateResult(state, full);
  EXPECT_EQ(hostprotocol::readStateResult(state).data, full.data);
}

TEST(HostProtocolResults, ALoadReplyAlwaysYieldsALayout) {
  LoadPluginResult loaded;
  loaded.pluginId = juce::Uuid();
  loaded.pluginDescription.name = "Echo";
  loaded.pluginDescription.pluginFormatName = "VST3";
  ParameterLayout layout;
  layout.addParameter(Parameter("mix", ParameterType::continuous, 0, 1, 0.5f));
  loaded.parameterLayout = layout;
  Message reply(messageIds::loadPlugin);
  hostprotocol::addLoadPluginResult(reply, loaded);
  // The layout is stored in binary form, so comparing the parameter's id below also covers its
  // encoding and decoding.
  EXPECT_TRUE(reply.getProperty(messageIds::parameterLayout).isBinaryData());
  const auto back = hostprotocol::readLoadPluginResult(reply);
  EXPECT_EQ(back.pluginId, loaded.pluginId);
  EXPECT_EQ(back.pluginDescription.name, "Echo");
  ASSERT_TRUE(back.parameterLayout.has_value());
  ASSERT_EQ(back.parameterLayout->getParameters().size(), 1u);
  EXPECT_EQ(back.parameterLayout->getParameters()[0]->id, "mix");

  LoadPluginResult failed;
  failed.errorMessage = "No free plugin slots available";
  Message refused(messageIds::loadPlugin);
  // A failed load still carries a description, though an empty one, but no layout.
  hostprotocol::addLoadPluginResult(refused, failed);
  EXPECT_TRUE(refused.hasProperty(messageIds::pluginDescription));
  EXPECT_FALSE(refused.hasProperty(messageIds::parameterLayout));
  const auto read = hostprotocol::readLoadPluginResult(refused);
  EXPECT_EQ(read.errorMessage, failed.errorMessage);
  // The reader supplies an empty layout when none was sent. Having a layout is therefore no sign
  // of success; the error message is what tells the two outcomes apart.
  ASSERT_TRUE(read.parameterLayout.has_value());
  EXPECT_TRUE(read.parameterLayout->getParameters().empty());
  EXPECT_TRUE(read.pluginDescription.name.isEmpty());
}

TEST(HostProtocolResults, CpuFiguresComeOnePerChildAndALaterChildWins) {
  const juce::Uuid a, b;
  Message reply(messageIds::getProcessCpuPerformancePerPlugin);
  hostprotocol::addCpuPerformance(reply, {{a, 12.5f}, {b, 3.0f}});
  ASSERT_EQ(reply.getNumChildren(), 2);
  EXPECT_EQ(reply.getChild(0).getType().toString(), "plugin");
  // Children get message uuids of their own, which must not be confused with the plugin ids that
  // key the figures.
  EXPECT_NE(reply.getChild(0).getProperty(messageIds::messageUuid), reply.getChild(1).getProperty(messageIds::messageUuid));
  auto loads = hostprotocol::readCpuPerformance(reply);
  EXPECT_EQ(loads, (std::map<PluginInstanceId, float>{{a, 12.5f}, {b, 3.0f}}));

  // The reader goes by the properties and ignores the child's type. The id in capitals and without
  // dashes still names plugin a, so 40 replaces the earlier 12.5 instead of adding an entry.
  juce::ValueTree again("whatever");
  again.setProperty(messageIds::pluginId, a.toString().toUpperCase(), nullptr);
  again.setProperty(messageIds::value, 40.0, nullptr);
  reply.appendChild(again);
  // A child without an id is not skipped: its figure is filed under the null uuid.
  juce::ValueTree anonymous("plugin");
  anonymous.setProperty(messageIds::value, 1.0, nullptr);
  reply.appendChild(anonymous);
  loads = hostprotocol::readCpuPerformance(reply);
  EXPECT_EQ(loads, (std::map<PluginInstanceId, float>{{a, 40.0f}, {b, 3.0f}, {juce::Uuid::null(), 1.0f}}));
  // A reply without children gives an empty map.
  EXPECT_TRUE(hostprotocol::readCpuPerformance(Message(messageIds::getProcessCpuPerformancePerPlugin)).empty());
}

TEST(HostProtocolMatching, UuidsMatchWithOrWithoutDashesInEitherCase) {
  Message request(messageIds::getLatency);
  const juce::Uuid id = hostprotocol::uuidOf(request);
  EXPECT_FALSE(id.isNull());
  // The id is compared as a parsed value and not as text, so a reply matches its request however
  // the other end spells it.
  for (const auto& text : {id.toString(), id.toDashedString(), id.toDashedString().toUpperCase()}) {
    Message reply(messageIds::getLatency);
    // A new message already has a uuid of its own, so a reply must take over the request's to be
    // matched with it.
    reply.setProperty(messageIds::messageUuid, text, nullptr);
    EXPECT_EQ(hostprotocol::uuidOf(reply), id) << text;
  }
  // A message built without a type has no uuid and yields the null one.
  EXPECT_TRUE(hostprotocol::uuidOf(Message()).isNull());
}

TEST(HostProtocolEvents, AParameterChangeReachesTheClientAsAContinuousUnitValue) {
  Parameter changed("Gain", ParameterType::pluginParameter, 0, 1, 0.5f);
  changed.value = 0.75f;
  const juce::Uuid id;
  const auto event = hostprotocol::makeParameterChangedEvent(id, changed);
  EXPECT_EQ(event.getType(), messageIds::onPluginParameterChanged);
  EXPECT_EQ(event.getProperty(messageIds::pluginId).toString(), id.toDashedString());
  // 0.75 is exact in both float and double, so widening the value cannot disturb an exact
  // comparison.
  EXPECT_EQ(static_cast<double>(event.getProperty(messageIds::value)), 0.75);

  struct Case {
    double sent;
    float read;
  };
  // Values outside 0 to 1 are pulled to the nearer end: 1.7 becomes 1 and -3 becomes 0. A NaN
  // fails every ordering comparison and could slip through a plain clamp, so it has its own row
  // and must come out as 0.
  for (const auto& c : {Case{1.7, 1.0f}, Case{-3.0, 0.0f}, Case{0.25, 0.25f},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0.0f}}) {
    Message incoming(messageIds::onPluginParameterChanged);
    incoming.setProperty(messageIds::parameterId, "Gain", nullptr);
    incoming.setProperty(messageIds::value, c.sent, nullptr);
    const auto parameter = hostprotocol::readParameterChangedEvent(incoming);
    EXPECT_EQ(parameter.value, c.read) << c.sent;
    EXPECT_EQ(parameter.id, "Gain");
    // The incoming message holds only an id and a value. The type, the range of 0 to 1 and the
    // default of 0.5 are filled in by the reader, so they say nothing about the real parameter's
    // own settings.
    EXPECT_EQ(parameter.type, ParameterType::continuous);
    EXPECT_EQ(parameter.min, 0.0f);
    EXPECT_EQ(parameter.max, 1.0f);
    EXPECT_EQ(parameter.defaultValue, 0.5f);
    EXPECT_FALSE(parameter.centerValue.has_value());
    EXPECT_TRUE(parameter.options.isEmpty());
  }
}

}  // namespace
