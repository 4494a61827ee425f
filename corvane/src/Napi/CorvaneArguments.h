#pragma once
// The argument checks of the addon's functions and methods, on the shared
// guards (ArgumentGuards.h). On failure each logs the call's arguments at
// INFO, the message at ERROR under `caller`, and throws a TypeError with the
// message, so nothing of the call happens.
//
// Threads: the JavaScript thread.
#include <juce_core/juce_core.h>
#include <napi.h>

#include <initializer_list>

enum class JsType { Number, String, Boolean, Object, Function, TypedArray, ArrayBuffer };

// "Number", "String", "Boolean", "Object", "Function", "TypedArray",
// "ArrayBuffer".
const char* jsTypeName(JsType type);
// The Node-API type test; an array or a function passes as an Object, and
// only an ArrayBuffer proper (no Node Buffer, no typed array) as an
// ArrayBuffer.
bool hasJsType(const Napi::Value& value, JsType type);

// Fewer than `count` arguments: "Wrong number of arguments, expected " + count.
void checkArgumentCount(const Napi::CallbackInfo& info, size_t count, const char* caller);
// The first argument, from index 0, whose type is wrong: "Wrong argument type
// received for argument index " + index + ", expected type " + name. A
// missing argument reads as undefined and fails.
void checkArgumentTypes(const Napi::CallbackInfo& info, std::initializer_list<JsType> types, const char* caller);
// One argument's type test, for an argument checked after others' content.
void checkArgumentType(const Napi::CallbackInfo& info, size_t index, JsType type, const char* caller);
// The same, naming the expected type as the call's texts spell it.
void checkArgumentType(const Napi::CallbackInfo& info, size_t index, JsType type, const char* typeName,
                       const char* caller);
// Both, as most methods check.
void checkArguments(const Napi::CallbackInfo& info, size_t count, std::initializer_list<JsType> types,
                    const char* caller);
// The methods whose one message spells the whole signature: fails with
// `message` unless there are at least `count` arguments (exactly `count`
// with exactCount) and the first ones have these types.
void checkDescribedSignature(const Napi::CallbackInfo& info, size_t count, std::initializer_list<JsType> types,
                             const char* message, const char* caller, bool exactCount = false);
// The common ending of every refused call, also for content errors that
// throw a plain Error (typeError false).
[[noreturn]] void refuseCall(const Napi::CallbackInfo& info, const juce::String& message, const char* caller,
                             bool typeError = true);
// "Wrong argument type received for argument index " + index + ", expected
// type " + typeName, refused as above.
[[noreturn]] void refuseArgumentType(const Napi::CallbackInfo& info, size_t index, const char* typeName,
                                     const char* caller);

// One of the two channels of a stereo block of `samples` samples: a typed
// array (else the TypeError for its index and "TypedArray"), a Float32Array
// (else the plain Error "Expected an Float32Array") of exactly `samples`
// elements (else "Float32Array has wrong size"); its data at the view's
// offset.
float* checkedBlockChannel(const Napi::CallbackInfo& info, size_t index, size_t samples, const char* caller);
