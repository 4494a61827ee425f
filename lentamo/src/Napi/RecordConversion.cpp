/*
 * Reads requests out of JavaScript values into EventDataIn records, and turns a finished
 * EventDataOut into the object the host's callback receives. Both readers begin with startRecord
 * and then take their own fields through small helpers; a field that fails its check throws, so no
 * half-read record is returned. Samples are copied on the way in and moved out on the way back.
 */
#include "RecordConversion.h"

#include <cstdint>
#include <limits>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ArgumentGuards.h"
#include "BufferHandOver.h"
#include "LogConsole.h"

namespace {

const char* const kNumberExpected = "A number was expected";
const char* const kBooleanExpected = "A boolean was expected";
const char* const kStringExpected = "A string was expected";
const char* const kObjectExpected = "An object was expected";

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// An id or a count of the record: a whole number an int32 holds, never cut
// to 32 bits and never NaN read as 0.
int32_t wholeValue(Napi::Env env, const Napi::Value& value, const char* name, int64_t minimum = kInt32Min,
                   int64_t maximum = kInt32Max) {
  // The cast loses nothing as long as the caller's range lies within int32, as the defaults and
  // the narrower outputOffset range do.
  return static_cast<int32_t>(mixloom::wholeNumberArgument(env, value, {name, minimum, maximum, kNumberExpected}));
}
int32_t int32Field(Napi::Env env, const Napi::Object& object, const char* key, int64_t minimum = kInt32Min,
                   int64_t maximum = kInt32Max) {
  return wholeValue(env, object.Get(key), key, minimum, maximum);
}
// A time, a duration or a ratio of the map, as the host gives it: the
// engines bound what they take of it.
double doubleField(Napi::Env env, const Napi::Object& object, const char* key) {
  return mixloom::doubleArgument(env, object.Get(key), kNumberExpected);
}
// The rate is checked where the record is queued, with its own text; a
// number no int32 holds reaches that check as 0.
int32_t sampleRateField(Napi::Env env, const Napi::Object& object) {
  const double rate = mixloom::doubleArgument(env, object.Get("sampleRate"), kNumberExpected);
  // A rate of 3000000000 lies above kInt32Max, so it becomes 0 here instead of throwing; 44100
  // passes unchanged.
  return static_cast<int32_t>(mixloom::wholeNumberWithin(rate, kInt32Min, kInt32Max).value_or(0));
}

// The record common to both functions: the instance and the fields both read.
EventDataIn startRecord(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& value, Napi::Object& object) {
  // The checked object goes back through the reference, so the caller reads its further fields
  // from it. The id is read first: a bad id is what gets reported even when the message is wrong
  // too.
  EventDataIn record;
  record.instanceId = instanceIdArgument(env, instanceId);
  object = mixloom::objectArgument(env, value, kObjectExpected);
  record.type = mixloom::stringArgument(env, object.Get("type"), kStringExpected);
  record.sampleRate = sampleRateField(env, object);
  return record;
}

// Takes a typed array of any element type; the demand for a Float32Array is copyChannel's, with
// its own message.
bool isTypedArray(const Napi::Object& object, const char* key) {
  return object.Has(key) && object.Get(key).IsTypedArray();
}

std::vector<float> copyChannel(Napi::Env env, const Napi::Object& object, const char* key) {
  return mixloom::copyFloat32Array(env, object.Get(key), std::string(key) + " must be a Float32Array");
}

}  // namespace

int32_t instanceIdArgument(Napi::Env env, const Napi::Value& value) { return wholeValue(env, value, "instanceId"); }

EventDataIn readInitializeMessage(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& value) {
  Napi::Object message;
  EventDataIn record = startRecord(env, instanceId, value, message);
  record.workSequence = int32Field(env, message, "workSequence");
  // A missing map, or one that is no array, leaves the record's map empty without an error, while
  // a bad entry inside an array throws.
  if (message.Has("stretchMap") && message.Get("stretchMap").IsArray()) {
    Napi::Array map = message.Get("stretchMap").As<Napi::Array>();
    record.stretchMap.reserve(map.Length());
    // Entries keep the host's order and none is skipped, because processRequest looks them up by
    // beatNr: entry 3 must stay at index 3.
    for (uint32_t i = 0; i < map.Length(); ++i) {
      Napi::Object entry = mixloom::objectArgument(env, map.Get(i), kObjectExpected);
      StretchData data;
      data.time = doubleField(env, entry, "time");
      data.duration = doubleField(env, entry, "duration");
      data.outputTime = doubleField(env, entry, "outputTime");
      data.outputDuration = doubleField(env, entry, "outputDuration");
      // Read as unsigned: 2147483648 is taken here, where int32Field would refuse it.
      data.repitchFlags = static_cast<uint32_t>(mixloom::wholeNumberArgument(
          env, entry.Get("repitchFlags"), {"repitchFlags", 0, std::numeric_limits<uint32_t>::max(), kNumberExpected}));
      data.stretchRatio = doubleField(env, entry, "stretchRatio");
      data.pitchRatio = doubleField(env, entry, "pitchRatio");
      record.stretchMap.push_back(data);
    }
  }
  if (message.Has("elastiqueMode") && message.Get("elastiqueMode").IsString()) {
    record.elastiqueMode = message.Get("elastiqueMode").As<Napi::String>().Utf8Value();
  }
  return record;
}

EventDataIn readStretchRequest(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& value) {
  Napi::Object request;
  EventDataIn record = startRecord(env, instanceId, value, request);
  // workId, workSequence and beatNr are copied into each audio reply, so the host can match
  // replies to this request.
  record.workId = int32Field(env, request, "workId");
  record.workSequence = int32Field(env, request, "workSequence");
  record.beatNr = int32Field(env, request, "beatNr");
  record.isFirstBeat = mixloom::boolArgument(env, request.Get("isFirstBeat"), kBooleanExpected);
  record.isLastBeat = mixloom::boolArgument(env, request.Get("isLastBeat"), kBooleanExpected);
  // The range ends at 1879048191, which is 2147483647 less 268435456.
  record.outputOffset = int32Field(env, request, "outputOffset", 0, kMaxOutputOffset);
  // Only the kind is checked here; the range has to wait until the size of the channels is known.
  const double length = mixloom::doubleArgument(env, request.Get("length"), kNumberExpected);
  // A request the engines could not stretch as asked is refused with its
  // reason, never queued to come back as an empty last block.
  if (!isTypedArray(request, "left") || !isTypedArray(request, "right")) throw RequestRefused(kNoChannels);
  // The record is queued and outlives this call, so it needs samples of its own that the host
  // cannot change meanwhile.
  record.left = copyChannel(env, request, "left");
  record.right = copyChannel(env, request, "right");
  if (record.left.size() != record.right.size()) {
    throw RequestRefused("left and right must be of equal length (got " + std::to_string(record.left.size()) +
                         " and " + std::to_string(record.right.size()) + ")");
  }
  // The length may be shorter than the channels: with 4096 samples each, 4000 is taken and only
  // the first 4000 are stretched, while 4097 is refused. Zero is allowed.
  const auto channelLength = static_cast<int64_t>(record.left.size());
  const auto whole = mixloom::wholeNumberWithin(length, 0, channelLength);
  if (!whole) {
    throw RequestRefused(mixloom::outOfRangeText({"length", 0, channelLength}, length) +
                         ", the length of the channels");
  }
  record.length = static_cast<int32_t>(*whole);
  // Pre-roll is optional and counts only as a pair; a single array is ignored and the request
  // still goes ahead.
  if (isTypedArray(request, "preRollLeft") && isTypedArray(request, "preRollRight")) {
    record.preRollLeft = copyChannel(env, request, "preRollLeft");
    record.preRollRight = copyChannel(env, request, "preRollRight");
  }
  return record;
}

void deliverReply(Napi::Env env, Napi::Function callback, EventDataOut* raw) {
  // Takes over the pointer that ReplyRoute::send let go of when the call was queued, so each way
  // out below frees the reply.
  std::unique_ptr<EventDataOut> reply(raw);
  // Node-API passes a null env and no callback for calls still queued when the function is torn
  // down; such a reply is only freed.
  if (env == nullptr || callback.IsEmpty()) return;
  try {
    Napi::Object object = Napi::Object::New(env);
    object.Set("type", reply->type);
    object.Set("instanceId", reply->instanceId);
    object.Set("workId", reply->workId);
    object.Set("workSequence", reply->workSequence);
    object.Set("beatNr", reply->beatNr);
    object.Set("lastBlock", reply->lastBlock);
    object.Set("outputOffset", reply->outputOffset);
    object.Set("stretchSpeed", static_cast<double>(reply->stretchSpeed));
    object.Set("latency", reply->latency);
    object.Set("startDelay", reply->startDelay);
    object.Set("length", reply->length);
    // The reply thread left each channel at exactly `length` samples.
    object.Set("left", mixloom::handOverFloat32Array(env, std::move(reply->left)));
    object.Set("right", mixloom::handOverFloat32Array(env, std::move(reply->right)));
    callback.Call(env.Undefined(), {object});
  } catch (const Napi::Error& error) {
    // This handler must stand before the one for std::exception, from which Napi::Error also
    // derives, or the pending JavaScript exception would not be cleared.
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error, "N-API callback error: " + error.Message());
    // The host's callback threw: reported here, not left pending.
    if (env.IsExceptionPending()) env.GetAndClearPendingException();
  } catch (const std::exception& error) {
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error,
                                       std::string("C++ callback error: ") + error.what());
  } catch (...) {
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error, "Unknown callback error occurred");
  }
}
