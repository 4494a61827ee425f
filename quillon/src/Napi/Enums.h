#pragma once
// The five enumeration objects of each client object, mapping names to the
// numbers the addon exchanges with JavaScript and numbers back to names.

#include <napi.h>

#include <map>
#include <string>

namespace DudovoziClient {

template <typename E>
void AddEnumToObj(Napi::Env env, Napi::Object target, const std::map<E, std::string>& entries) {
  for (const auto& [value, name] : entries) {
    Napi::Number number = Napi::Number::New(env, static_cast<int32_t>(value));
    target.Set(number, Napi::String::New(env, name));
    target.Set(name, number);
  }
}

Napi::Object LogLevels(Napi::Env env);
Napi::Object UserState(Napi::Env env);
Napi::Object LoadStatus(Napi::Env env);
Napi::Object SearchType(Napi::Env env);
Napi::Object QueryStatus(Napi::Env env);

}  // namespace DudovoziClient
