#pragma once
// The plug-in host protocol's table, shared by the client in the effects addon
// and the server in the plug-in host program: how long the client waits for
// each request, and the builders and readers of the properties that carry
// audio, playheads and plug-in results. Both ends use these, so a property can
// never be written one way and read another.
//
// Threads: plain functions on messages; a message is used by one thread at a time.
#include <juce_audio_basics/juce_audio_basics.h>

#include <limits>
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

// Audio blocks travel as the binary data of the `buffer` property: the
// channel count and the samples per channel, each a little-endian 32-bit
// word, then the samples channel-major, each the little-endian bit pattern of
// its 32-bit float; 8 + 4 x channels x samples bytes in all.
inline constexpr std::size_t audioBlockHeaderBytes = 8;

// Bytes the samples of a block of this shape take (without the header).
std::size_t audioBlockSize(const juce::AudioBuffer<float>& block);

// Writes `block` as the message's `buffer`. Bytes already there are reused
// when they are binary data: the server answers with the request's own tree,
// so its reply's samples overwrite the request's in place.
void setAudioBlock(Message& message, const juce::AudioBuffer<float>& block);

enum class AudioBlockCheck {
  read,        // every sample of the block was overwritten
  missing,     // no `buffer` property
  malformed,   // not binary data, or bytes that disagree with the counts they declare
  otherShape,  // a well-formed block with other counts than the receiver's
  outOfRange,  // a sample beyond the largest magnitude the receiver takes
};

// No audio comes near this (+120 dBFS): a block from the plug-in host with a
// sample beyond it is damaged, however finite its numbers.
inline constexpr float largestAudioSample = 1.0e6f;

// Overwrites every sample of `block` from the message's `buffer` when that
// holds a well-formed block of exactly `block`'s shape whose every sample is
// within +-largestMagnitude (infinities are beyond any; NaN passes, for the
// receiver's own cleaning); otherwise `block` is left as it was. Nothing
// beyond the property's bytes is ever read.
AudioBlockCheck readAudioBlock(const Message& message, juce::AudioBuffer<float>& block,
                               float largestMagnitude = std::numeric_limits<float>::infinity());

// What a check other than `read` found, for a log line.
juce::String describeAudioBlock(const Message& message, AudioBlockCheck check);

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
// The number of parameters a load reply's layout declares, read from the
// head of its bytes without building it (0 without a readable layout).
std::size_t declaredLayoutParameters(const Message& reply);
// The layout is always set: empty when the reply carries none. One that
// declares more than ParameterLayout::largestParameterCount parameters is
// not built: the result is then an error naming the count, with an empty
// layout, and keeps the reply's pluginId (the host did load that plug-in).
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
