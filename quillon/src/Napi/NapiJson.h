#pragma once
// JSON to JavaScript values, on the JavaScript thread. Whole numbers become
// doubles from their full 64-bit value, so ids above 2^31 arrive intact.

#include <napi.h>

#include <nlohmann/json.hpp>

#include "dudovozi/json.h"

class NapiNlohmannJson {
 public:
  static Napi::Value ConvertJsonToNapiValue(Napi::Env env, const nlohmann::json& value);
  static Napi::Value ConvertJsonToNapiArray(Napi::Env env, const nlohmann::json& value);
  static Napi::Value ConvertJsonToNapiObject(Napi::Env env, const nlohmann::json& value);
};

// The SDK's own tree, in the order of the received text.
class NapiDudovoziJson {
 public:
  static Napi::Value ConvertJsonToNapiValue(Napi::Env env, const dudovozi::json* node);
  static Napi::Value ConvertJsonToNapiArray(Napi::Env env, const dudovozi::json* node);
  static Napi::Value ConvertJsonToNapiObject(Napi::Env env, const dudovozi::json* node);
};
