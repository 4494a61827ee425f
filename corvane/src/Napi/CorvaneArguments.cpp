/*
 * Puts the argument checks of a call on one refusal path: the count and type tests compare the
 * incoming values with what the caller names, and a mismatch goes to the mixloom guards with a
 * hook that logs before they throw. Nothing is kept between calls. Order matters where one test
 * makes the next meaningful, as in a channel's array kind, then element type, then length.
 */
#include "CorvaneArguments.h"

#include <string>

#include "ArgumentGuards.h"
#include "CorvaneTexts.h"
#include "Logger.h"
#include "NapiArgumentLogging.h"

namespace {

// Every refusal of the addon: the arguments at INFO, the message at ERROR
// under the caller's name, before the guard throws.
mixloom::RefusalHook loggedAs(const char* caller) {
  // Captures the pointer, not the characters, so caller has to outlive the hook; a string literal
  // or a constant of CorvaneTexts.h does.
  return [caller](const Napi::CallbackInfo& info, const std::string& message) {
    infoLogNapiArgs(info);
    // Asking for the level first spares the conversion to a juce::String when the line would be
    // dropped.
    if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
      mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, juce::String::fromUTF8(message.c_str()));
  };
}

}  // namespace

const char* jsTypeName(JsType type) {
  switch (type) {
    case JsType::Number: return "Number";
    case JsType::String: return "String";
    case JsType::Boolean: return "Boolean";
    case JsType::Object: return "Object";
    case JsType::Function: return "Function";
    case JsType::TypedArray: return "TypedArray";
    case JsType::ArrayBuffer: return "ArrayBuffer";
  }
  // Reached only by a value outside the enumeration; the empty name keeps the result a valid text.
  return "";
}

bool hasJsType(const Napi::Value& value, JsType type) {
  switch (type) {
    case JsType::Number: return value.IsNumber();
    case JsType::String: return value.IsString();
    case JsType::Boolean: return value.IsBoolean();
    case JsType::Object: return value.IsObject();
    case JsType::Function: return value.IsFunction();
    case JsType::TypedArray: return value.IsTypedArray();
    case JsType::ArrayBuffer: return value.IsArrayBuffer();
  }
  // A value outside the enumeration matches nothing, so the check refuses rather than lets
  // through.
  return false;
}

void refuseCall(const Napi::CallbackInfo& info, const juce::String& message, const char* caller, bool typeError) {
  mixloom::refuseArguments(info, message.toStdString(), loggedAs(caller), typeError);
}

void refuseArgumentType(const Napi::CallbackInfo& info, size_t index, const char* typeName, const char* caller) {
  mixloom::refuseArguments(info, mixloom::wrongArgumentTypeText(index, typeName), loggedAs(caller));
}

void checkArgumentCount(const Napi::CallbackInfo& info, size_t count, const char* caller) {
  // AtLeast lets surplus arguments pass: with a count of 2, a call with three is accepted.
  mixloom::checkArgumentCount(info, count, mixloom::CountRule::AtLeast, loggedAs(caller));
}

void checkArgumentType(const Napi::CallbackInfo& info, size_t index, JsType type, const char* typeName,
                       const char* caller) {
  if (!hasJsType(info[index], type)) refuseArgumentType(info, index, typeName, caller);
}

void checkArgumentType(const Napi::CallbackInfo& info, size_t index, JsType type, const char* caller) {
  checkArgumentType(info, index, type, jsTypeName(type), caller);
}

void checkArgumentTypes(const Napi::CallbackInfo& info, std::initializer_list<JsType> types, const char* caller) {
  size_t index = 0;
  for (const JsType type : types) checkArgumentType(info, index++, type, caller);
}

void checkArguments(const Napi::CallbackInfo& info, size_t count, std::initializer_list<JsType> types,
                    const char* caller) {
  // The two tests are independent: with a count of 3 and two types, the argument at index 2 has to
  // be there but its type goes untested.
  checkArgumentCount(info, count, caller);
  checkArgumentTypes(info, types, caller);
}

void checkDescribedSignature(const Napi::CallbackInfo& info, size_t count, std::initializer_list<JsType> types,
                             const char* message, const char* caller, bool exactCount) {
  bool matches = exactCount ? info.Length() == count : info.Length() >= count;
  size_t index = 0;
  // Once matches is false the right side is skipped and index stops moving, which is harmless
  // because no later type is tested either.
  for (const JsType type : types) matches = matches && hasJsType(info[index++], type);
  if (!matches) refuseCall(info, message, caller);
}

float* checkedBlockChannel(const Napi::CallbackInfo& info, size_t index, size_t samples, const char* caller) {
  const Napi::Value value = info[index];
  if (!value.IsTypedArray()) refuseArgumentType(info, index, jsTypeName(JsType::TypedArray), caller);
  const Napi::TypedArray array = value.As<Napi::TypedArray>();
  // Has to come before the cast to Float32Array, which would otherwise give a float pointer to
  // other elements.
  if (array.TypedArrayType() != napi_float32_array)
    refuseCall(info, juce::String(corvane::texts::expectedAn) + corvane::texts::float32ArrayName, caller, false);
  // Counts elements, not bytes: a block of 512 samples needs a length of 512, which is 2048 bytes.
  if (array.ElementLength() != samples) refuseCall(info, corvane::texts::float32ArrayWrongSize, caller, false);
  // Points into memory that JavaScript owns, so it is good only while the array's buffer is alive
  // and attached.
  return value.As<Napi::Float32Array>().Data();
}
