/*
 * Checks JavaScript arguments and converts them to C++ values, throwing a JavaScript error on the
 * first mismatch. Count checks go through refuseArguments, which can call a hook before it throws.
 * The value readers throw through wrongType instead, so no hook runs for them. The caller supplies
 * their message, often one of the texts built here.
 */
#include "ArgumentGuards.h"

namespace mixloom {

std::string wrongArgumentCountText(size_t expected) {
  return "Wrong number of arguments, expected " + std::to_string(expected);
}

std::string wrongArgumentTypeText(size_t index, const std::string& typeName) {
  return "Wrong argument type received for argument index " + std::to_string(index) + ", expected type " + typeName;
}

void refuseArguments(const Napi::CallbackInfo& info, const std::string& message, const RefusalHook& refused,
                     bool typeError) {
  // An empty hook is skipped, since calling an empty std::function would itself throw.
  if (refused) refused(info, message);
  if (typeError) throw Napi::TypeError::New(info.Env(), message);
  throw Napi::Error::New(info.Env(), message);
}

void checkArgumentCount(const Napi::CallbackInfo& info, size_t expected, CountRule rule, const RefusalHook& refused) {
  // With 2 expected, three arguments pass AtLeast but fail Exactly.
  const bool ok = rule == CountRule::Exactly ? info.Length() == expected : info.Length() >= expected;
  if (!ok) refuseArguments(info, wrongArgumentCountText(expected), refused);
}

namespace {

[[noreturn]] void wrongType(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }

}  // namespace

int32_t int32Argument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsNumber()) wrongType(env, message);
  return value.As<Napi::Number>().Int32Value();
}

uint32_t uint32Argument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsNumber()) wrongType(env, message);
  return value.As<Napi::Number>().Uint32Value();
}

double doubleArgument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsNumber()) wrongType(env, message);
  return value.As<Napi::Number>().DoubleValue();
}

bool boolArgument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsBoolean()) wrongType(env, message);
  return value.As<Napi::Boolean>().Value();
}

std::string stringArgument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsString()) wrongType(env, message);
  return value.As<Napi::String>().Utf8Value();
}

Napi::Object objectArgument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsObject()) wrongType(env, message);
  return value.As<Napi::Object>();
}

std::vector<float> copyFloat32Array(Napi::Env env, const Napi::Value& value, const std::string& message) {
  // The kind is tested first because the element type can be asked only of a typed array.
  if (!value.IsTypedArray() || value.As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
    wrongType(env, message);
  }
  Napi::Float32Array floats = value.As<Napi::Float32Array>();
  // The length counts floats, not bytes, and the data pointer already includes the view's offset,
  // so a view of part of a buffer copies just that part.
  return std::vector<float>(floats.Data(), floats.Data() + floats.ElementLength());
}

}  // namespace mixloom
