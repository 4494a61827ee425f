#pragma once
// Requests read out of JavaScript and replies turned into JavaScript objects.
//
// Threads: the JavaScript thread.
#include <napi.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "StretchRecords.h"

// A request that was read but cannot be stretched as asked: its promise is
// rejected with the reason.
class RequestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reason of a request without its two channels.
inline constexpr const char* kNoChannels = "Error: left or right object is not a TypedArray";

// The largest outputOffset taken, in frames. The engines count output frames
// in int32 from the request's offset on; this leaves them 2^28 frames (over
// 90 minutes at 48 kHz) past it before that count could wrap, where a later
// request sets the offset anew.
constexpr int32_t kMaxOutputOffset = std::numeric_limits<int32_t>::max() - (1 << 28);

// An instanceId: a whole number an int32 holds, else a RangeError (a value
// that is no number: the Node-API text, as a TypeError).
int32_t instanceIdArgument(Napi::Env env, const Napi::Value& value);

// The record of initializeMessage: type, sampleRate, workSequence, the
// stretch map when it is an array, elastiqueMode when it is a string.
// A field of the wrong kind throws its TypeError.
EventDataIn readInitializeMessage(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& message);
// The record of processRequest, with copies of its channels and pre-roll.
// Throws RequestRefused for a request without both channels, with channels
// of unequal length, or with a length below 0 or beyond the channels.
EventDataIn readStretchRequest(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& request);

// The queued call of a reply function: builds the reply object (its
// channels handed over without a copy), calls the host's callback with it
// and frees the reply in every case. A failure is reported on standard
// error and the reply dropped.
void deliverReply(Napi::Env env, Napi::Function callback, EventDataOut* reply);
