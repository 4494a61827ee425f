#pragma once
// The argument checks of the bindings. Each throws a TypeError with the text
// the call's addon gives, before anything of the call happens; the addons
// that log a refused call do so through `refused`, which runs first.
//
// Threads: the JavaScript thread.
#include <napi.h>

#include <cstddef>
#include <functional>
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
int32_t int32Argument(Napi::Env env, const Napi::Value& value, const std::string& message);
uint32_t uint32Argument(Napi::Env env, const Napi::Value& value, const std::string& message);
double doubleArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
bool boolArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
std::string stringArgument(Napi::Env env, const Napi::Value& value, const std::string& message);
Napi::Object objectArgument(Napi::Env env, const Napi::Value& value, const std::string& message);

// The one copy of a caller's Float32Array that a request keeps (the caller
// may reuse its array once the call returns). A typed array of another
// element type is refused with `message`, since reading it as floats would
// run past its end.
std::vector<float> copyFloat32Array(Napi::Env env, const Napi::Value& value, const std::string& message);

}  // namespace mixloom
