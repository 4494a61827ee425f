/*
 * Checks JavaScript arguments and converts them to C++ values, refusing numbers that the target
 * cannot hold. The integer readers all pass through wholeNumberWithin, which decides without
 * throwing; its callers turn an empty result into a RangeError that usually quotes the value
 * through numberText. Count checks go through refuseArguments and its hook, while the value
 * readers throw directly and run no hook.
 */
#include "ArgumentGuards.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>

namespace mixloom {

std::string wrongArgumentCountText(size_t expected) {
  return "Wrong number of arguments, expected " + std::to_string(expected);
}

std::string wrongArgumentTypeText(size_t index, const std::string& typeName) {
  return "Wrong argument type received for argument index " + std::to_string(index) + ", expected type " + typeName;
}

void refuseArguments(const Napi::CallbackInfo& info, const std::string& message, const RefusalHook& refused,
                     bool typeError) {
  // The hook must come first, since nothing after a throw runs.
  if (refused) refused(info, message);
  if (typeError) throw Napi::TypeError::New(info.Env(), message);
  throw Napi::Error::New(info.Env(), message);
}

void checkArgumentCount(const Napi::CallbackInfo& info, size_t expected, CountRule rule, const RefusalHook& refused) {
  const bool ok = rule == CountRule::Exactly ? info.Length() == expected : info.Length() >= expected;
  if (!ok) refuseArguments(info, wrongArgumentCountText(expected), refused);
}

namespace {

[[noreturn]] void wrongType(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }

}  // namespace

namespace {

// The range text of the readers that have only a wrong-kind text.
int64_t wholeWithin(Napi::Env env, const Napi::Value& value, const std::string& message, int64_t minimum,
                    int64_t maximum) {
  // The kind is settled before the range, so a string gives a TypeError and 2.5 a RangeError.
  if (!value.IsNumber()) wrongType(env, message);
  const double number = value.As<Napi::Number>().DoubleValue();
  if (const auto whole = wholeNumberWithin(number, minimum, maximum)) return *whole;
  throw Napi::RangeError::New(env, "A whole number from " + std::to_string(minimum) + " to " +
                                       std::to_string(maximum) + " was expected (got " + numberText(number) + ")");
}

}  // namespace

int32_t int32Argument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  return static_cast<int32_t>(wholeWithin(env, value, message, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

uint32_t uint32Argument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  // The bounds are held in int64, where both 0 and 4294967295 fit, so -1 is refused rather than
  // wrapped and the cast loses nothing.
  return static_cast<uint32_t>(wholeWithin(env, value, message, 0, std::numeric_limits<uint32_t>::max()));
}

int64_t idArgument(Napi::Env env, const Napi::Value& value, const std::string& message) {
  // Beyond this range neighbouring ids share one double: 2^53 + 1 would arrive as 2^53.
  return wholeWithin(env, value, message, -kLargestExactWholeNumber, kLargestExactWholeNumber);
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

std::optional<int64_t> wholeNumberWithin(double value, int64_t minimum, int64_t maximum) {
  // NaN and the infinities fail the first test, 2.5 the second. Negative zero passes and becomes
  // 0.
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  // Compared as doubles first: a value beyond int64 must not be cast.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The two tests differ because int64 holds -2^63 but not 2^63.
  if (value >= kTwoTo63 || value < -kTwoTo63) return std::nullopt;
  if (value < static_cast<double>(minimum) || value > static_cast<double>(maximum)) return std::nullopt;
  const auto whole = static_cast<int64_t>(value);
  // A bound above 2^53 may round when made a double, so the exact comparison is repeated on
  // integers. A maximum of 2^53 + 3 rounds to 2^53 + 4, which passes the line above and is stopped
  // here.
  if (whole < minimum || whole > maximum) return std::nullopt;
  return whole;
}

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // This also catches negative zero, which JavaScript prints without a sign.
  if (value == 0) return "0";
  // The shortest digits that read back as the value, placed as JavaScript's
  // Number.prototype.toString places them.
  char buffer[40];
  // The sign is left out here and put back below, so that only digits and exponent need parsing.
  // The buffer has room to spare: a shortest double has at most 17 digits.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  const std::string scientific(buffer, end);
  const size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int k = static_cast<int>(digits.size());
  // For 150 the text is 1.5e+02, giving digits 15, k = 2 and n = 3: the point belongs after the
  // third place.
  const int n = std::stoi(scientific.substr(e + 1)) + 1;  // the decimal point's place
  std::string text = value < 0 ? "-" : "";
  // A whole number: 150 is 15 followed by n - k = 1 zero.
  if (k <= n && n <= 21) {
    text += digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls within the digits: 12.5 has digits 125 and n = 2.
    text += digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Zeros fill the gap after the point: 0.05 has digits 5 and n = -1, so one zero goes before
    // the 5.
    text += "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // Very large or small values keep an exponent, without padding zeros: 1e21 has n = 22 and
    // gives 1e+21, while 0.00000015 has n = -6 and gives 1.5e-7.
    const int exponent = n - 1;
    text += digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + (exponent < 0 ? "-" : "+") +
            std::to_string(std::abs(exponent));
  }
  return text;
}

std::string outOfRangeText(const WholeNumberRule& rule, double value) {
  return rule.name + " must be a whole number from " + std::to_string(rule.minimum) + " to " +
         std::to_string(rule.maximum) + " (got " + numberText(value) + ")";
}

int64_t wholeNumberArgument(Napi::Env env, const Napi::Value& value, const WholeNumberRule& rule) {
  if (!value.IsNumber()) {
    // A rule's own text replaces the default whole, so it does not gain the argument's name.
    wrongType(env, rule.wrongKindText.empty() ? rule.name + " must be a number" : rule.wrongKindText);
  }
  const double number = value.As<Napi::Number>().DoubleValue();
  if (const auto whole = wholeNumberWithin(number, rule.minimum, rule.maximum)) return *whole;
  // The default text quotes the refused value; a custom text is thrown as it stands.
  throw Napi::RangeError::New(env, rule.outOfRangeText.empty() ? outOfRangeText(rule, number) : rule.outOfRangeText);
}

std::vector<float> copyFloat32Array(Napi::Env env, const Napi::Value& value, const std::string& message) {
  if (!value.IsTypedArray() || value.As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
    wrongType(env, message);
  }
  Napi::Float32Array floats = value.As<Napi::Float32Array>();
  // The vector owns its floats, so it stays valid whatever happens to the JavaScript array; an
  // empty array gives an empty vector.
  return std::vector<float>(floats.Data(), floats.Data() + floats.ElementLength());
}

}  // namespace mixloom
