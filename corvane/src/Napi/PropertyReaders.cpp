/*
 * Turns JavaScript values into native ones behind one overloaded name, where the type of the
 * default picks the reader; a reader tests for absence first, then for its own type, and logs
 * anything else before it gives the default.
 */
#include "PropertyReaders.h"

#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"

namespace {

bool isAbsent(const Napi::Value& value) { return value.IsEmpty() || value.IsUndefined(); }

juce::String quoted(const char* prefix, const Napi::Value& value) {
  return prefix + juce::String::fromUTF8(napiValueToHumanReadableString(value).c_str());
}

}  // namespace

juce::String getPropertyOrDefault(const Napi::Value& value, const juce::String& defaultValue) {
  if (isAbsent(value)) return defaultValue;
  if (value.IsString()) return juce::String::fromUTF8(value.As<Napi::String>().Utf8Value().c_str());
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, quoted(corvane::texts::notAString, value));
  return defaultValue;
}

int getPropertyOrDefault(const Napi::Value& value, int defaultValue) {
  if (isAbsent(value)) return defaultValue;
  // Fractions are cut and large numbers wrap: 3.9 gives 3, and 4294967301 gives 5.
  if (value.IsNumber()) return value.As<Napi::Number>().Int32Value();
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, quoted(corvane::texts::notANumber, value));
  return defaultValue;
}

bool getPropertyOrDefault(const Napi::Value& value, bool defaultValue) {
  if (isAbsent(value)) return defaultValue;
  // No truthiness is applied: 1 or "true" gives the default.
  if (value.IsBoolean()) return value.As<Napi::Boolean>().Value();
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, quoted(corvane::texts::notABool, value));
  return defaultValue;
}
