#include "HostProtocol.h"

#include <array>
#include <cmath>
#include <cstring>

namespace hostprotocol {

namespace {
const juce::Identifier pluginChildType{"plugin"};

juce::MemoryBlock decodeBase64(const juce::var& value) { return juce::VariantConverter<juce::MemoryBlock>::fromVar(value); }

// Audio crosses the connection twice per block and lane, so its Base64 is
// done here in one pass over the bytes; the framework's converter writes and
// reads one character at a time through a stream and costs several times the
// block's whole round trip. The text is the same standard Base64 (RFC 4648
// alphabet, "=" padding) the plug-in state uses.
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

juce::String audioToBase64(const unsigned char* data, std::size_t size) {
  // Written straight into a fresh string's own storage: a string built from
  // a buffer would be copied once more, one character at a time.
  const std::size_t length = (size + 2) / 3 * 4;
  juce::String text;
  text.preallocateBytes(length + 1);
  char* out = text.getCharPointer().getAddress();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const juce::uint32 triple = (juce::uint32(data[i]) << 16) | (juce::uint32(data[i + 1]) << 8) | data[i + 2];
    *out++ = base64Alphabet[(triple >> 18) & 63];
    *out++ = base64Alphabet[(triple >> 12) & 63];
    *out++ = base64Alphabet[(triple >> 6) & 63];
    *out++ = base64Alphabet[triple & 63];
  }
  if (i < size) {
    const bool two = i + 1 < size;
    const juce::uint32 triple = (juce::uint32(data[i]) << 16) | (two ? juce::uint32(data[i + 1]) << 8 : 0u);
    *out++ = base64Alphabet[(triple >> 18) & 63];
    *out++ = base64Alphabet[(triple >> 12) & 63];
    *out++ = two ? base64Alphabet[(triple >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = 0;
  return text;
}

// Reads up to the first character outside the alphabet, as the framework's
// reader does: damaged text yields the whole quartets before the fault.
juce::MemoryBlock audioFromBase64(const juce::String& text) {
  static const auto table = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<signed char>(i);
    return values;
  }();
  const char* raw = text.toRawUTF8();
  const auto* in = reinterpret_cast<const unsigned char*>(raw);
  const std::size_t length = std::strlen(raw);
  juce::MemoryBlock bytes(length / 4 * 3 + 3, false);
  auto* out = static_cast<unsigned char*>(bytes.getData());
  std::size_t written = 0;
  juce::uint32 bits = 0;
  int count = 0;
  bool padded = false;
  for (std::size_t i = 0; i < length; ++i) {
    const int value = table[in[i]];
    if (value < 0) {
      // Padding counts only when it completes its quartet.
      padded = (count == 3 && in[i] == '=') ||
               (count == 2 && i + 1 < length && in[i] == '=' && in[i + 1] == '=');
      break;
    }
    bits = (bits << 6) | static_cast<juce::uint32>(value);
    if (++count == 4) {
      out[written++] = static_cast<unsigned char>(bits >> 16);
      out[written++] = static_cast<unsigned char>(bits >> 8);
      out[written++] = static_cast<unsigned char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (padded && count == 2) {
    out[written++] = static_cast<unsigned char>(bits >> 4);
  } else if (padded && count == 3) {
    out[written++] = static_cast<unsigned char>(bits >> 10);
    out[written++] = static_cast<unsigned char>(bits >> 2);
  }
  bytes.setSize(written);
  return bytes;
}
}  // namespace

juce::Uuid uuidOf(const Message& message) {
  if (!message.isValid() || !message.hasProperty(messageIds::messageUuid)) return juce::Uuid::null();
  return juce::Uuid(message.getProperty(messageIds::messageUuid).toString());
}

std::size_t audioBlockSize(const juce::AudioBuffer<float>& block) {
  return static_cast<std::size_t>(block.getNumChannels()) * static_cast<std::size_t>(block.getNumSamples()) *
         sizeof(juce::uint32);
}

juce::var encodeAudioBlock(const juce::AudioBuffer<float>& block) {
  juce::MemoryBlock bytes(audioBlockSize(block), false);
  auto* out = static_cast<char*>(bytes.getData());
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    const float* samples = block.getReadPointer(channel);
    for (int i = 0; i < block.getNumSamples(); ++i) {
      juce::uint32 word;
      std::memcpy(&word, samples + i, sizeof word);
      word = juce::ByteOrder::swapIfBigEndian(word);
      std::memcpy(out, &word, sizeof word);
      out += sizeof word;
    }
  }
  return audioToBase64(static_cast<const unsigned char*>(bytes.getData()), bytes.getSize());
}

juce::MemoryBlock audioBlockBytes(const Message& message) {
  if (!message.hasProperty(messageIds::buffer)) return {};
  return audioFromBase64(message.getProperty(messageIds::buffer).toString());
}

void readAudioBlock(const juce::MemoryBlock& bytes, juce::AudioBuffer<float>& block) {
  const auto* in = static_cast<const char*>(bytes.getData());
  std::size_t offset = 0;
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    float* samples = block.getWritePointer(channel);
    for (int i = 0; i < block.getNumSamples(); ++i) {
      juce::uint32 word = 0;
      if (offset + sizeof word <= bytes.getSize()) std::memcpy(&word, in + offset, sizeof word);
      offset += sizeof word;
      word = juce::ByteOrder::swapIfBigEndian(word);
      std::memcpy(samples + i, &word, sizeof word);
    }
  }
}

void setPlayhead(Message& message, const juce::AudioPlayHead& playhead) {
  const auto position = playhead.getPosition();
  if (!position.hasValue()) return;
  const auto bpm = position->getBpm();
  const auto time = position->getTimeInSamples();
  const auto beats = position->getPpqPosition();
  if (!bpm.hasValue() || !time.hasValue() || !beats.hasValue()) return;
  message.setProperty(messageIds::bpm, *bpm, nullptr);
  message.setProperty(messageIds::timeInSamples, static_cast<juce::int64>(*time), nullptr);
  message.setProperty(messageIds::beatPosition, *beats, nullptr);
}

AudioPlayhead readPlayhead(const Message& message) {
  AudioPlayhead playhead;
  const double bpm = message.getProperty(messageIds::bpm, 0.0);
  const juce::int64 time = message.getProperty(messageIds::timeInSamples, 0);
  const double beats = message.getProperty(messageIds::beatPosition, 0.0);
  playhead.position.setIsPlaying(true);
  playhead.position.setBpm(bpm);
  playhead.position.setTimeInSamples(time);
  playhead.position.setTimeInSeconds(static_cast<double>(time) / 44100.0);
  playhead.position.setPpqPosition(beats);
  return playhead;
}

void addPluginResult(Message& message, const PluginResult& result) {
  message.setProperty(messageIds::errorMessage, result.errorMessage, nullptr);
  if (result.pluginId) message.setProperty(messageIds::pluginId, *result.pluginId);
}

void addPluginVisibilityResult(Message& message, const PluginVisibilityResult& result) {
  message.setProperty(messageIds::pluginVisibility, static_cast<int>(result.visibility), nullptr);
  addPluginResult(message, result);
}

void addLoadPluginResult(Message& message, const LoadPluginResult& result) {
  addPluginResult(message, result);
  message.setProperty(messageIds::pluginDescription,
                      juce::VariantConverter<juce::PluginDescription>::toVar(result.pluginDescription), nullptr);
  if (result.parameterLayout)
    message.setProperty(messageIds::parameterLayout,
                        juce::VariantConverter<ParameterLayout>::toVar(*result.parameterLayout), nullptr);
}

void addStateResult(Message& message, const GetPluginStateResult& result) {
  addPluginResult(message, result);
  message.setProperty(messageIds::memoryBlock, juce::VariantConverter<juce::MemoryBlock>::toVar(result.data),
                      nullptr);
}

void addCpuPerformance(Message& message, const std::map<PluginInstanceId, float>& loads) {
  for (const auto& [id, load] : loads) {
    Message child(pluginChildType);
    child.setProperty(messageIds::pluginId, id);
    child.setProperty(messageIds::value, static_cast<double>(load), nullptr);
    message.appendChild(child);
  }
}

namespace {
void readInto(PluginResult& result, const Message& reply) {
  result.errorMessage = reply.getProperty(messageIds::errorMessage).toString();
  result.pluginId = reply.getOptionalPluginId(messageIds::pluginId);
}
}  // namespace

PluginResult readPluginResult(const Message& reply) {
  PluginResult result;
  readInto(result, reply);
  return result;
}

PluginVisibilityResult readPluginVisibilityResult(const Message& reply) {
  PluginVisibilityResult result;
  readInto(result, reply);
  result.visibility = static_cast<PluginVisibility>(static_cast<int>(reply.getProperty(messageIds::pluginVisibility)));
  return result;
}

LoadPluginResult readLoadPluginResult(const Message& reply) {
  LoadPluginResult result;
  readInto(result, reply);
  if (auto description = reply.getPluginDescription()) result.pluginDescription = *description;
  result.parameterLayout = juce::VariantConverter<ParameterLayout>::fromVar(reply.getProperty(messageIds::parameterLayout));
  return result;
}

GetPluginStateResult readStateResult(const Message& reply) {
  GetPluginStateResult result;
  readInto(result, reply);
  result.data = decodeBase64(reply.getProperty(messageIds::memoryBlock));
  return result;
}

std::map<PluginInstanceId, float> readCpuPerformance(const Message& reply) {
  std::map<PluginInstanceId, float> loads;
  for (int i = 0; i < reply.getNumChildren(); ++i) {
    const auto child = reply.getChild(i);
    const juce::Uuid id = child.hasProperty(messageIds::pluginId)
                              ? juce::Uuid(child.getProperty(messageIds::pluginId).toString())
                              : juce::Uuid::null();
    loads[id] = static_cast<float>(static_cast<double>(child.getProperty(messageIds::value)));
  }
  return loads;
}

Message makeParameterChangedEvent(const PluginInstanceId& id, const Parameter& parameter) {
  Message event(messageIds::onPluginParameterChanged);
  event.setProperty(messageIds::pluginId, id);
  event.setProperty(messageIds::parameterId, parameter.id, nullptr);
  event.setProperty(messageIds::value, static_cast<double>(parameter.getEffectiveValue()), nullptr);
  return event;
}

Parameter readParameterChangedEvent(const Message& event) {
  Parameter parameter(event.getProperty(messageIds::parameterId).toString(), ParameterType::continuous, 0.0f, 1.0f,
                      0.5f);
  const auto value = static_cast<float>(static_cast<double>(event.getProperty(messageIds::value)));
  // A peer's NaN must not reach the engine as a parameter value.
  parameter.value = std::isnan(value) ? 0.0f : juce::jlimit(0.0f, 1.0f, value);
  return parameter;
}

}  // namespace hostprotocol
