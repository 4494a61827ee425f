#pragma once
// The plug-in host protocol's table, shared by the client in the effects addon
// and the server in the plug-in host program: how long the client waits for
// each request, and the builders and readers of the properties that carry
// audio, playheads and plug-in results. Both ends use these, so a property can
// never be written one way and read another.
//
// Threads: plain functions on messages; a message is used by one thread at a time.
#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <optional>

#include "AudioPlayhead.h"
#include "Message.h"
#include "Parameter.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"

namespace hostprotocol {

// How long the client waits for a reply, in milliseconds.
inline constexpr int quickReplyMs = 150;     // Ping, parameter values, latency, process, CPU figures
inline constexpr int windowReplyMs = 2000;   // windows, processing switch, state, removal
inline constexpr int loadReplyMs = 60000;    // a synchronous load
// An asynchronous load is given as long as a synchronous one before its
// caller is told that it failed.
inline constexpr int asyncLoadDeadlineMs = loadReplyMs;

// The messageUuid read as a UUID (hexadecimal digits in order), so the dashed
// and the undashed form, in either letter case, name the same message. The
// nil UUID for an invalid message or one without the property.
juce::Uuid uuidOf(const Message& message);

// Audio blocks travel channel-major, each sample as the little-endian bit
// pattern of its 32-bit float, as Base64 text, without a header.
juce::var encodeAudioBlock(const juce::AudioBuffer<float>& block);
// The decoded bytes of a `buffer` property; none when it is absent.
juce::MemoryBlock audioBlockBytes(const Message& message);
// Bytes a block of this shape needs.
std::size_t audioBlockSize(const juce::AudioBuffer<float>& block);
// Overwrites every sample of `block` from `bytes`, channel-major; a sample
// the bytes do not reach becomes 0, bytes beyond the block are ignored.
void readAudioBlock(const juce::MemoryBlock& bytes, juce::AudioBuffer<float>& block);

// The playhead of `process`: bpm, timeInSamples and beatPosition, set only
// when the position has all three.
void setPlayhead(Message& message, const juce::AudioPlayHead& playhead);
// The server's playhead from those properties, a missing one reading 0.
AudioPlayhead readPlayhead(const Message& message);

// Writers of the results a reply carries.
void addPluginResult(Message& message, const PluginResult& result);
void addPluginVisibilityResult(Message& message, const PluginVisibilityResult& result);
void addLoadPluginResult(Message& message, const LoadPluginResult& result);
void addStateResult(Message& message, const GetPluginStateResult& result);
// One child of type "plugin" per entry, in the map's order.
void addCpuPerformance(Message& message, const std::map<PluginInstanceId, float>& loads);

// Readers of a reply: errorMessage (empty when absent) and pluginId (when present).
PluginResult readPluginResult(const Message& reply);
PluginVisibilityResult readPluginVisibilityResult(const Message& reply);
// The layout is always set: empty when the reply carries none.
LoadPluginResult readLoadPluginResult(const Message& reply);
GetPluginStateResult readStateResult(const Message& reply);
// Every child whatever its type; a later child with the same id wins.
std::map<PluginInstanceId, float> readCpuPerformance(const Message& reply);

// The event the server sends when a hosted plug-in reports a change.
Message makeParameterChangedEvent(const PluginInstanceId& id, const Parameter& parameter);
// The client's record of such an event: a continuous 0..1 parameter whose
// value is the event's, limited to that range.
Parameter readParameterChangedEvent(const Message& event);

}  // namespace hostprotocol
