#pragma once
// The argument checks of the bindings. Each throws a TypeError with the text
// the call's addon gives for a value of the wrong kind, and a RangeError for
// a number outside what the argument can hold, before anything of the call
// happens; the addons that log a refused call do so through `refused`, which
// runs first.
//
// Threads: the JavaScript thread, but for the pure helpers marked "any".
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mixloom {

// Runs before a guard throws: an addon's log line for the refusal.
using RefusalHook = std::function<void(const Napi::CallbackInfo& info, const std::string& message)>;

// The count text several addons share: "Wrong number of arguments, expected "
// followed by the count.
std::string wrongArgumentCountText(size_t expected);
// "Wrong argument type received for argument index " + index + ", expected
// type " + typeName.
std::string wrongArgumentTypeText(size_t index, const std::string& typeName);

[[noreturn]] void refuseArguments(const Napi::CallbackInfo& info, const std::string& message,
                                  const RefusalHook& refused = nullptr, bool typeError = true);

enum class CountRule { AtLeast, Exactly };
// Refuses with wrongArgumentCountText(expected) unless the count follows the
// rule.
void checkArgumentCount(const Napi::CallbackInfo& info, size_t expected, CountRule rule,
                        const RefusalHook& refused = nullptr);

// The value's content when it has the type, else a TypeError with `message`.
// The integer readers take only a whole number within their type (else a
// RangeError): never a value wrapped to 32 bits, never NaN read as 0.
int32_t int32Argument(Napi::Env env, const Napi::Value& value, const std::string& message);
uint32_t uint32Argument(Napi::Env env, const Napi::Value& value, const std::string& message);
double doubleArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
// An id held as a JavaScript number: a whole number a double holds exactly
// (at most 2^53 - 1 either way), else a RangeError.
int64_t idArgument(Napi::Env env, const Napi::Value& value, const std::string& message = "A number was expected");
bool boolArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
std::string stringArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
Napi::Object objectArgument(Napi::Env env, const Napi::Value& value, const std::string& message);

// A number that becomes an index, count, position, rate, lane or id: finite,
// whole, and within what the parameter can hold. It is never wrapped to 32
// bits and never read as 0 for NaN.
struct WholeNumberRule {
  // Names the argument in the default texts.
  std::string name;
  int64_t minimum;
  int64_t maximum;
  // The text of a value that is no number; empty: "<name> must be a number".
  // Always a TypeError.
  std::string wrongKindText = {};
  // The text of a number outside the rule; empty: "<name> must be a whole
  // number from <minimum> to <maximum> (got <value>)".
  // Always a RangeError.
  std::string outOfRangeText = {};
};

// The largest whole number a double holds exactly (2^53 - 1).
constexpr int64_t kLargestExactWholeNumber = (int64_t{1} << 53) - 1;

// Any thread: `value` when it is finite, whole and within [minimum, maximum].
std::optional<int64_t> wholeNumberWithin(double value, int64_t minimum, int64_t maximum);
// A number as JavaScript prints it ("NaN", "-Infinity", "4294967296", "0.5",
// "1e+21").
std::string numberText(double value);
// The default out-of-range text of a rule for `value`.
std::string outOfRangeText(const WholeNumberRule& rule, double value);

// JavaScript thread: the value read by the rule, or the rule's TypeError or
// RangeError, thrown before anything of the call happens.
int64_t wholeNumberArgument(Napi::Env env, const Napi::Value& value, const WholeNumberRule& rule);

// The one copy of a caller's Float32Array that a request keeps (the caller
// may reuse its array once the call returns). A typed array of another
// element type is refused with `message`, since reading it as floats would
// run past its end.
std::vector<float> copyFloat32Array(Napi::Env env, const Napi::Value& value, const std::string& message);

}  // namespace mixloom
