/*
 * Turns audio blocks, playhead positions and plug-in results into message properties and back, so
 * that the two ends of the protocol share one encoding. An audio block is a small binary header
 * plus raw sample words; on arrival its declared counts are checked against the bytes held before
 * a sample is copied. The result writers and readers come in pairs built on one common pair for
 * the error message and plug-in id. No state is kept between calls: what a function knows comes
 * from its arguments. Data from the peer is treated as possibly damaged, so counts, ranges and NaN
 * are tested here.
 */
#include "HostProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "PluginCoreTexts.h"

namespace hostprotocol {

namespace {
const juce::Identifier pluginChildType{"plugin"};

juce::MemoryBlock decodeBase64(const juce::var& value) { return juce::VariantConverter<juce::MemoryBlock>::fromVar(value); }

// Copies through memcpy so that any byte address will do, aligned or not, then swaps on big-endian
// machines: the bytes 02 00 00 00 give 2 everywhere. The caller must have made sure that four
// bytes are there.
juce::uint32 readWord(const unsigned char* bytes) {
  juce::uint32 word;
  std::memcpy(&word, bytes, sizeof word);
  return juce::ByteOrder::swapIfBigEndian(word);
}

void writeWord(unsigned char* bytes, juce::uint32 word) {
  word = juce::ByteOrder::swapIfBigEndian(word);
  std::memcpy(bytes, &word, sizeof word);
}

// The samples travel as the machine holds them on little-endian machines, so
// the common case is one copy per channel.
void copySamplesOut(const float* samples, int count, unsigned char* out) {
  if constexpr (!juce::ByteOrder::isBigEndian()) {
    std::memcpy(out, samples, static_cast<std::size_t>(count) * sizeof(float));
  } else {
    for (int i = 0; i < count; ++i) {
      juce::uint32 word;
      std::memcpy(&word, samples + i, sizeof word);
      writeWord(out + 4 * static_cast<std::size_t>(i), word);
    }
  }
}

// Trusts `count`: the caller must already know that `in` holds four bytes for each sample, as
// readAudioBlock does through declaredShape.
void copySamplesIn(const unsigned char* in, int count, float* samples) {
  if constexpr (!juce::ByteOrder::isBigEndian()) {
    std::memcpy(samples, in, static_cast<std::size_t>(count) * sizeof(float));
  } else {
    for (int i = 0; i < count; ++i) {
      const juce::uint32 word = readWord(in + 4 * static_cast<std::size_t>(i));
      std::memcpy(samples + i, &word, sizeof word);
    }
  }
}

// The counts a well-formed block declares: those whose samples fill exactly
// the bytes after the header. Checked by division, so that no pair of counts
// a peer writes can overflow into a size that happens to match.
std::optional<std::pair<juce::uint32, juce::uint32>> declaredShape(const juce::MemoryBlock& bytes) {
  // Must come first: the two header words are read next, and the unsigned subtraction for the
  // payload would wrap round for a shorter block.
  if (bytes.getSize() < audioBlockHeaderBytes) return std::nullopt;
  const auto* raw = static_cast<const unsigned char*>(bytes.getData());
  const juce::uint32 channels = readWord(raw);
  const juce::uint32 samples = readWord(raw + 4);
  const std::size_t payload = bytes.getSize() - audioBlockHeaderBytes;
  if (payload % sizeof(float) != 0) return std::nullopt;
  const std::size_t words = payload / sizeof(float);
  // Zero counts are handled apart because the other branch divides by the channel count. Such a
  // block is well formed only with nothing after its header.
  if (channels == 0 || samples == 0) {
    if (words != 0) return std::nullopt;
  } else if (words % channels != 0 || words / channels != samples) {
    // With 2 channels of 3 samples the payload is 24 bytes or 6 words, and 6 / 2 is 3, so it
    // passes. Counts of 65536 and 65536 over an empty payload would match if their product wrapped
    // to 0 in 32 bits; here 0 / 65536 is 0, not 65536, and the block is refused.
    return std::nullopt;
  }
  return std::make_pair(channels, samples);
}

// The first sample of the block's bytes beyond +-largest, if any. NaN is
// never beyond: it compares false.
std::optional<float> sampleBeyond(const juce::MemoryBlock& bytes, float largest) {
  // The block must be at least as long as the header, or the subtraction below wraps; both callers
  // check the size beforehand.
  const auto* in = static_cast<const unsigned char*>(bytes.getData()) + audioBlockHeaderBytes;
  const std::size_t count = (bytes.getSize() - audioBlockHeaderBytes) / sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    juce::uint32 word = readWord(in + 4 * i);
    float sample;
    std::memcpy(&sample, &word, sizeof sample);
    if (std::abs(sample) > largest) return sample;
  }
  return std::nullopt;
}
}  // namespace

juce::Uuid uuidOf(const Message& message) {
  // Messages without an id all give the same nil UUID, so two equal results show a shared id only
  // when they are not nil.
  if (!message.isValid() || !message.hasProperty(messageIds::messageUuid)) return juce::Uuid::null();
  return juce::Uuid(message.getProperty(messageIds::messageUuid).toString());
}

std::size_t audioBlockSize(const juce::AudioBuffer<float>& block) {
  // Widened before multiplying, so that the product is not formed in int. A block of 2 channels by
  // 512 samples takes 4096 bytes.
  return static_cast<std::size_t>(block.getNumChannels()) * static_cast<std::size_t>(block.getNumSamples()) *
         sizeof(juce::uint32);
}

void setAudioBlock(Message& message, const juce::AudioBuffer<float>& block) {
  auto& tree = message.getTree();
  const auto* held = tree.getPropertyPointer(messageIds::buffer);
  if (held == nullptr || !held->isBinaryData()) {
    tree.setProperty(messageIds::buffer, juce::var(juce::MemoryBlock()), nullptr);
    // Fetched again because setting the property may have created or replaced the value that the
    // old pointer named.
    held = tree.getPropertyPointer(messageIds::buffer);
  }
  // The tree's own bytes are written, not a block that would be copied in.
  auto& bytes = *held->getBinaryData();
  // The new bytes are left uncleared since the header and the channels below fill them exactly.
  // The data pointer is taken after this call because resizing may move the storage. Writing here
  // bypasses setProperty, so listeners on the tree are not told of the new samples.
  bytes.setSize(audioBlockHeaderBytes + audioBlockSize(block), false);
  auto* out = static_cast<unsigned char*>(bytes.getData());
  writeWord(out, static_cast<juce::uint32>(block.getNumChannels()));
  writeWord(out + 4, static_cast<juce::uint32>(block.getNumSamples()));
  out += audioBlockHeaderBytes;
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    // Channels lie one after another: with 512 samples per channel, the first starts at byte 8 and
    // the second at byte 8 + 2048 = 2056.
    copySamplesOut(block.getReadPointer(channel), block.getNumSamples(), out);
    out += static_cast<std::size_t>(block.getNumSamples()) * sizeof(float);
  }
}

AudioBlockCheck readAudioBlock(const Message& message, juce::AudioBuffer<float>& block, float largestMagnitude) {
  if (!message.hasProperty(messageIds::buffer)) return AudioBlockCheck::missing;
  const auto* bytes = message.getProperty(messageIds::buffer).getBinaryData();
  if (bytes == nullptr) return AudioBlockCheck::malformed;
  // From here on the counts are known to agree with the bytes, which is what lets the scan and the
  // copy below run without bounds checks of their own.
  const auto shape = declaredShape(*bytes);
  if (!shape) return AudioBlockCheck::malformed;
  if (shape->first != static_cast<juce::uint32>(block.getNumChannels()) ||
      shape->second != static_cast<juce::uint32>(block.getNumSamples()))
    return AudioBlockCheck::otherShape;
  // The whole block is scanned before any of it is copied, so a bad sample near the end cannot
  // leave `block` half overwritten. With the default limit of infinity no sample could compare
  // greater, and the scan is skipped.
  if (largestMagnitude < std::numeric_limits<float>::infinity() && sampleBeyond(*bytes, largestMagnitude))
    return AudioBlockCheck::outOfRange;
  const auto* in = static_cast<const unsigned char*>(bytes->getData()) + audioBlockHeaderBytes;
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    copySamplesIn(in, block.getNumSamples(), block.getWritePointer(channel));
    in += static_cast<std::size_t>(block.getNumSamples()) * sizeof(float);
  }
  return AudioBlockCheck::read;
}

// Reads the message again instead of being handed details by the check, so it must be given the
// same, unchanged message that readAudioBlock judged.
juce::String describeAudioBlock(const Message& message, AudioBlockCheck check) {
  namespace texts = mixloom::plugin::texts;
  if (check == AudioBlockCheck::missing) return texts::blockMissing;
  const auto* bytes = message.getProperty(messageIds::buffer).getBinaryData();
  if (bytes == nullptr) return texts::blockNotBinary;
  const auto size = juce::String(static_cast<juce::int64>(bytes->getSize())) + texts::blockBytes;
  if (bytes->getSize() < audioBlockHeaderBytes) return size + texts::blockTooShort;
  const auto* raw = static_cast<const unsigned char*>(bytes->getData());
  // Widened to 64 bits so that a damaged count above 2147483647 is shown as declared and not as a
  // negative number.
  const auto counts = juce::String(static_cast<juce::int64>(readWord(raw))) + texts::blockBy +
                      juce::String(static_cast<juce::int64>(readWord(raw + 4)));
  if (check == AudioBlockCheck::otherShape) return counts + texts::blockOtherShape;
  if (check == AudioBlockCheck::outOfRange) {
    // The check does not carry the limit it was made with, so the sample is looked for again
    // against largestAudioSample; the text fits a readAudioBlock call that was given that same
    // limit.
    const auto beyond = sampleBeyond(*bytes, largestAudioSample);
    return counts + texts::blockSampleBeyond + juce::String(beyond.value_or(0.0f)) + texts::blockBeyondLargest +
           juce::String(static_cast<juce::int64>(largestAudioSample));
  }
  // A malformed block with a complete header ends here: the declared counts are shown beside the
  // real size, so the log reveals how they disagree.
  return counts + texts::blockDeclaredIn + size;
}

void setPlayhead(Message& message, const juce::AudioPlayHead& playhead) {
  const auto position = playhead.getPosition();
  if (!position.hasValue()) return;
  const auto bpm = position->getBpm();
  const auto time = position->getTimeInSamples();
  const auto beats = position->getPpqPosition();
  // All three are tested before the first is written, so the message never gains a partial
  // position from this call.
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
  // The message carries no transport state, so the position is always marked as playing.
  playhead.position.setIsPlaying(true);
  playhead.position.setBpm(bpm);
  playhead.position.setTimeInSamples(time);
  // The seconds are derived from the sample position at 44100 samples a second: 88200 samples read
  // as 2.0.
  playhead.position.setTimeInSeconds(static_cast<double>(time) / 44100.0);
  playhead.position.setPpqPosition(beats);
  return playhead;
}

void addPluginResult(Message& message, const PluginResult& result) {
  // Written even when empty, so a reused message cannot keep an older error. The id is written
  // only when there is one.
  message.setProperty(messageIds::errorMessage, result.errorMessage, nullptr);
  if (result.pluginId) message.setProperty(messageIds::pluginId, *result.pluginId);
}

void addPluginVisibilityResult(Message& message, const PluginVisibilityResult& result) {
  // Travels as the enumerator's number, so both ends must number PluginVisibility alike;
  // readPluginVisibilityResult casts it back.
  message.setProperty(messageIds::pluginVisibility, static_cast<int>(result.visibility), nullptr);
  addPluginResult(message, result);
}

void addLoadPluginResult(Message& message, const LoadPluginResult& result) {
  addPluginResult(message, result);
  message.setProperty(messageIds::pluginDescription,
                      juce::VariantConverter<juce::PluginDescription>::toVar(result.pluginDescription), nullptr);
  // A result without a layout leaves the property out, and declaredLayoutParameters then counts 0
  // for it.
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
// Fills the part that all results share, so the readers below differ only in what they add to it.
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
  // An absent property converts to 0 and so reads as the enumerator with that number.
  result.visibility = static_cast<PluginVisibility>(static_cast<int>(reply.getProperty(messageIds::pluginVisibility)));
  return result;
}

std::size_t declaredLayoutParameters(const Message& reply) {
  const auto* bytes = reply.getProperty(messageIds::parameterLayout).getBinaryData();
  if (bytes == nullptr) return 0;
  // The head of the framework's tree form: type, property count, the
  // properties, then the child count.
  juce::MemoryInputStream in(*bytes, false);
  if (in.readString().isEmpty()) return 0;
  const int properties = in.readCompressedInt();
  // Stops at the end of the data as well, so a huge property count in a short block cannot keep
  // the loop running.
  for (int i = 0; i < properties && !in.isExhausted(); ++i) {
    in.readString();
    juce::var::readFromStream(in);
  }
  // A negative count would skip the loop and leave the stream before the properties, where the
  // next number is not the child count. An exhausted stream holds no child count at all.
  if (properties < 0 || in.isExhausted()) return 0;
  // Raised to 0 before the cast, since a negative number would become an enormous unsigned one.
  return static_cast<std::size_t>(std::max(0, in.readCompressedInt()));
}

LoadPluginResult readLoadPluginResult(const Message& reply) {
  LoadPluginResult result;
  readInto(result, reply);
  if (auto description = reply.getPluginDescription()) result.pluginDescription = *description;
  // Tested before the conversion below, which would otherwise build the oversized layout first.
  // The refusal replaces any error message the reply carried, while the id and description already
  // read are kept.
  if (const auto declared = declaredLayoutParameters(reply); declared > ParameterLayout::largestParameterCount) {
    namespace texts = mixloom::plugin::texts;
    result.errorMessage = texts::parameterLayoutRefused + juce::String(static_cast<juce::uint64>(declared)) +
                          texts::parameterLayoutRefusedMore +
                          juce::String(static_cast<juce::uint64>(ParameterLayout::largestParameterCount));
    result.parameterLayout = ParameterLayout();
    return result;
  }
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
    // Children without an id all fall under the nil UUID and so share one entry, the last of them
    // winning.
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
  // Sends the effective value and not the stored one; it is widened to double, which holds any
  // float exactly.
  event.setProperty(messageIds::value, static_cast<double>(parameter.getEffectiveValue()), nullptr);
  return event;
}

Parameter readParameterChangedEvent(const Message& event) {
  Parameter parameter(event.getProperty(messageIds::parameterId).toString(), ParameterType::continuous, 0.0f, 1.0f,
                      0.5f);
  // NaN is tested apart from the limiting because jlimit compares, and each comparison with NaN is
  // false, so it would pass through. An event value of 1.7 becomes 1.0, and NaN becomes 0.0.
  const auto value = static_cast<float>(static_cast<double>(event.getProperty(messageIds::value)));
  // A peer's NaN must not reach the engine as a parameter value.
  parameter.value = std::isnan(value) ? 0.0f : juce::jlimit(0.0f, 1.0f, value);
  return parameter;
}

}  // namespace hostprotocol
