#include "HostProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

juce::AudioBuffer<float> rampBlock() {
  juce::AudioBuffer<float> block(2, 2048);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) block.setSample(channel, i, (channel == 0 ? 1.0f : -1.0f) * static_cast<float>(i) / 4096.0f);
  return block;
}

TEST(HostProtocolAudio, BlocksTravelChannelMajorAsLittleEndianFloatBitsInBase64) {
  auto block = rampBlock();
  block.setSample(0, 0, 1.0f);
  block.setSample(1, 0, -2.0f);
  Message message(messageIds::process);
  message.setProperty(messageIds::buffer, hostprotocol::encodeAudioBlock(block), nullptr);
  EXPECT_EQ(message.getProperty(messageIds::buffer).toString().length(), 21848);
  const auto bytes = hostprotocol::audioBlockBytes(message);
  ASSERT_EQ(bytes.getSize(), 16384u);
  const auto* raw = static_cast<const unsigned char*>(bytes.getData());
  // 1.0f is 0x3f800000, -2.0f is 0xc0000000; the right channel starts after 2048 words.
  EXPECT_EQ(std::vector<int>(raw, raw + 4), (std::vector<int>{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(std::vector<int>(raw + 8192, raw + 8196), (std::vector<int>{0x00, 0x00, 0x00, 0xc0}));

  juce::AudioBuffer<float> back(2, 2048);
  back.clear();
  hostprotocol::readAudioBlock(bytes, back);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(back.getSample(channel, i), block.getSample(channel, i)) << channel << ":" << i;
  EXPECT_FALSE(back.hasBeenCleared());
}

TEST(HostProtocolAudio, ShortBytesLeaveTheRestAtZeroAndExtraBytesAreIgnored) {
  const auto block = rampBlock();
  Message message(messageIds::process);
  message.setProperty(messageIds::buffer, hostprotocol::encodeAudioBlock(block), nullptr);
  auto bytes = hostprotocol::audioBlockBytes(message);

  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const auto& c : {Case{"ten words and a half", 42}, Case{"nothing", 0}, Case{"one left channel", 8192},
                        Case{"more than a block", 20000}}) {
    SCOPED_TRACE(c.name);
    juce::MemoryBlock cut(bytes);
    cut.setSize(c.size, true);
    juce::AudioBuffer<float> into(2, 2048);
    for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(into.getWritePointer(channel), 9.0f, 2048);
    hostprotocol::readAudioBlock(cut, into);
    const std::size_t wholeWords = juce::jmin<std::size_t>(c.size, 16384) / 4;
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 2048; ++i) {
        const std::size_t word = static_cast<std::size_t>(channel * 2048 + i);
        ASSERT_EQ(into.getSample(channel, i), word < wholeWords ? block.getSample(channel, i) : 0.0f) << word;
      }
  }
  EXPECT_EQ(hostprotocol::audioBlockBytes(Message(messageIds::process)).getSize(), 0u);
}

// The audio codec is our own for speed; it must agree with the framework's
// Base64 on every length and on damaged text.
TEST(HostProtocolAudio, TheAudioTextIsTheFrameworksBase64) {
  juce::Random random(7);
  for (int channels : {1, 2}) {
    for (int samples : {0, 1, 2, 3, 5, 2048}) {
      juce::AudioBuffer<float> block(channels, samples);
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i) block.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
      const auto text = hostprotocol::encodeAudioBlock(block).toString();
      juce::MemoryOutputStream raw;
      for (int c = 0; c < channels; ++c) raw.write(block.getReadPointer(c), static_cast<std::size_t>(samples) * 4);
      EXPECT_EQ(text, juce::Base64::toBase64(raw.getData(), raw.getDataSize())) << channels << "x" << samples;
    }
  }
  for (int size = 0; size < 40; ++size) {
    juce::MemoryBlock bytes(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) static_cast<char*>(bytes.getData())[i] = static_cast<char>(random.nextInt(256));
    const auto good = juce::Base64::toBase64(bytes.getData(), bytes.getSize());
    for (const auto& text : {good, good.substring(0, good.length() - 1), good.substring(0, size) + "!" + good.substring(size),
                             good.replaceCharacter('A', '-'), juce::String("==") + good}) {
      Message message(messageIds::process);
      message.setProperty(messageIds::buffer, text, nullptr);
      juce::MemoryOutputStream expected;
      juce::Base64::convertFromBase64(expected, text);
      // Compared as byte strings: the framework's block comparison hands
      // an empty block's null pointer to memcmp.
      const auto ours = hostprotocol::audioBlockBytes(message);
      EXPECT_EQ(std::string(static_cast<const char*>(ours.getData()), ours.getSize()),
                std::string(static_cast<const char*>(expected.getData()), expected.getDataSize()))
          << text;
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
  EXPECT_TRUE(message.getProperty(messageIds::timeInSamples).isInt64());
  EXPECT_EQ(static_cast<juce::int64>(message.getProperty(messageIds::timeInSamples)), 88200);
  EXPECT_EQ(static_cast<double>(message.getProperty(messageIds::beatPosition)), 4.25);
  const auto read = hostprotocol::readPlayhead(message).getPosition();
  EXPECT_EQ(*read->getBpm(), 128.0);
  EXPECT_EQ(*read->getTimeInSamples(), 88200);
  EXPECT_EQ(*read->getPpqPosition(), 4.25);
  EXPECT_TRUE(read->getIsPlaying());
  EXPECT_FALSE(read->getTimeSignature().hasValue());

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
  const juce::Uuid id;
  Message reply(messageIds::removePlugin);
  hostprotocol::addPluginResult(reply, PluginResult{id, ""});
  EXPECT_EQ(reply.getProperty(messageIds::pluginId).toString(), id.toDashedString());
  auto result = hostprotocol::readPluginResult(reply);
  EXPECT_EQ(result.pluginId, std::optional<PluginInstanceId>(id));
  EXPECT_TRUE(result.errorMessage.isEmpty());

  Message failed(messageIds::removePlugin);
  hostprotocol::addPluginResult(failed, PluginResult{std::nullopt, "No plugin found for plugin id x"});
  EXPECT_FALSE(failed.hasProperty(messageIds::pluginId));
  EXPECT_EQ(hostprotocol::readPluginResult(failed).errorMessage, "No plugin found for plugin id x");
  EXPECT_FALSE(hostprotocol::readPluginResult(failed).pluginId.has_value());

  PluginVisibilityResult shown;
  shown.pluginId = id;
  shown.visibility = PluginVisibility::hiddenByHideAll;
  Message visibility(messageIds::getPluginGuiVisibility);
  hostprotocol::addPluginVisibilityResult(visibility, shown);
  EXPECT_TRUE(visibility.getProperty(messageIds::pluginVisibility).isInt());
  EXPECT_EQ(hostprotocol::readPluginVisibilityResult(visibility).visibility, PluginVisibility::hiddenByHideAll);

  GetPluginStateResult empty;
  Message state(messageIds::getState);
  hostprotocol::addStateResult(state, empty);
  EXPECT_TRUE(state.hasProperty(messageIds::memoryBlock));
  EXPECT_EQ(state.getProperty(messageIds::memoryBlock).toString(), "");
  GetPluginStateResult full;
  full.data = juce::MemoryBlock("state\0bytes", 11);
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
  hostprotocol::addLoadPluginResult(refused, failed);
  EXPECT_TRUE(refused.hasProperty(messageIds::pluginDescription));
  EXPECT_FALSE(refused.hasProperty(messageIds::parameterLayout));
  const auto read = hostprotocol::readLoadPluginResult(refused);
  EXPECT_EQ(read.errorMessage, failed.errorMessage);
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
  EXPECT_NE(reply.getChild(0).getProperty(messageIds::messageUuid), reply.getChild(1).getProperty(messageIds::messageUuid));
  auto loads = hostprotocol::readCpuPerformance(reply);
  EXPECT_EQ(loads, (std::map<PluginInstanceId, float>{{a, 12.5f}, {b, 3.0f}}));

  juce::ValueTree again("whatever");
  again.setProperty(messageIds::pluginId, a.toString().toUpperCase(), nullptr);
  again.setProperty(messageIds::value, 40.0, nullptr);
  reply.appendChild(again);
  juce::ValueTree anonymous("plugin");
  anonymous.setProperty(messageIds::value, 1.0, nullptr);
  reply.appendChild(anonymous);
  loads = hostprotocol::readCpuPerformance(reply);
  EXPECT_EQ(loads, (std::map<PluginInstanceId, float>{{a, 40.0f}, {b, 3.0f}, {juce::Uuid::null(), 1.0f}}));
  EXPECT_TRUE(hostprotocol::readCpuPerformance(Message(messageIds::getProcessCpuPerformancePerPlugin)).empty());
}

TEST(HostProtocolMatching, UuidsMatchWithOrWithoutDashesInEitherCase) {
  Message request(messageIds::getLatency);
  const juce::Uuid id = hostprotocol::uuidOf(request);
  EXPECT_FALSE(id.isNull());
  for (const auto& text : {id.toString(), id.toDashedString(), id.toDashedString().toUpperCase()}) {
    Message reply(messageIds::getLatency);
    reply.setProperty(messageIds::messageUuid, text, nullptr);
    EXPECT_EQ(hostprotocol::uuidOf(reply), id) << text;
  }
  EXPECT_TRUE(hostprotocol::uuidOf(Message()).isNull());
}

TEST(HostProtocolEvents, AParameterChangeReachesTheClientAsAContinuousUnitValue) {
  Parameter changed("Gain", ParameterType::pluginParameter, 0, 1, 0.5f);
  changed.value = 0.75f;
  const juce::Uuid id;
  const auto event = hostprotocol::makeParameterChangedEvent(id, changed);
  EXPECT_EQ(event.getType(), messageIds::onPluginParameterChanged);
  EXPECT_EQ(event.getProperty(messageIds::pluginId).toString(), id.toDashedString());
  EXPECT_EQ(static_cast<double>(event.getProperty(messageIds::value)), 0.75);

  struct Case {
    double sent;
    float read;
  };
  for (const auto& c : {Case{1.7, 1.0f}, Case{-3.0, 0.0f}, Case{0.25, 0.25f},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0.0f}}) {
    Message incoming(messageIds::onPluginParameterChanged);
    incoming.setProperty(messageIds::parameterId, "Gain", nullptr);
    incoming.setProperty(messageIds::value, c.sent, nullptr);
    const auto parameter = hostprotocol::readParameterChangedEvent(incoming);
    EXPECT_EQ(parameter.value, c.read) << c.sent;
    EXPECT_EQ(parameter.id, "Gain");
    EXPECT_EQ(parameter.type, ParameterType::continuous);
    EXPECT_EQ(parameter.min, 0.0f);
    EXPECT_EQ(parameter.max, 1.0f);
    EXPECT_EQ(parameter.defaultValue, 0.5f);
    EXPECT_FALSE(parameter.centerValue.has_value());
    EXPECT_TRUE(parameter.options.isEmpty());
  }
}

}  // namespace
