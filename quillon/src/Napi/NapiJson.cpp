/*
 * Copies two kinds of JSON tree, nlohmann's and the SDK's, into JavaScript values. For each kind,
 * one function picks the conversion by node type, and the array and object functions call it again
 * for every child, so the recursion goes as deep as the JSON is nested. No state is kept, and the
 * result holds no pointer into the source tree.
 */
#include "NapiJson.h"

Napi::Value NapiNlohmannJson::ConvertJsonToNapiValue(Napi::Env env, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return env.Null();
    case Type::object: return ConvertJsonToNapiObject(env, value);
    case Type::array: return ConvertJsonToNapiArray(env, value);
    case Type::string: return Napi::String::New(env, value.get_ref<const std::string&>());
    case Type::boolean: return Napi::Boolean::New(env, value.get<bool>());
    case Type::number_integer: return Napi::Number::New(env, static_cast<double>(value.get<int64_t>()));
    // Unsigned numbers have their own case because those above the signed 64-bit maximum would
    // turn negative if read as int64_t. A double is exact up to 2^53: 9007199254740993 arrives as
    // 9007199254740992.
    case Type::number_unsigned: return Napi::Number::New(env, static_cast<double>(value.get<uint64_t>()));
    case Type::number_float: return Napi::Number::New(env, value.get<double>());
    // Reached for binary and discarded values, which have no JSON counterpart in JavaScript.
    default: return env.Undefined();
  }
}

Napi::Value NapiNlohmannJson::ConvertJsonToNapiArray(Napi::Env env, const nlohmann::json& value) {
  Napi::Array array = Napi::Array::New(env);
  uint32_t index = 0;
  for (const nlohmann::json& element : value) array.Set(index++, ConvertJsonToNapiValue(env, element));
  return array;
}

Napi::Value NapiNlohmannJson::ConvertJsonToNapiObject(Napi::Env env, const nlohmann::json& value) {
  Napi::Object object = Napi::Object::New(env);
  // nlohmann::json keeps its keys sorted, so {"b":1,"a":2} gives a before b, not the order of the
  // text.
  for (auto it = value.begin(); it != value.end(); ++it) {
    object.Set(Napi::String::New(env, it.key()), ConvertJsonToNapiValue(env, it.value()));
  }
  return object;
}

Napi::Value NapiDudovoziJson::ConvertJsonToNapiValue(Napi::Env env, const dudovozi::json* node) {
  if (node == nullptr) return env.Undefined();
  switch (node->type) {
    case dudovozi::json::Bool: return Napi::Boolean::New(env, node->value.boolean != 0);
    case dudovozi::json::Integer: return Napi::Number::New(env, static_cast<double>(node->value.integer));
    case dudovozi::json::Double: return Napi::Number::New(env, node->value.real);
    case dudovozi::json::String:
      // Throwing here abandons the whole conversion, not just this node.
      if (node->value.string == nullptr) throw Napi::Error::New(env, "JSON string without text");
      return Napi::String::New(env, node->value.string);
    case dudovozi::json::Array: return ConvertJsonToNapiArray(env, node);
    case dudovozi::json::Object: return ConvertJsonToNapiObject(env, node);
    default: return env.Undefined();
  }
}

Napi::Value NapiDudovoziJson::ConvertJsonToNapiArray(Napi::Env env, const dudovozi::json* node) {
  Napi::Array array = Napi::Array::New(env);
  uint32_t index = 0;
  // Children form a list linked by next and get the indexes 0, 1, 2 in that order. A null node or
  // one without children gives an empty array.
  for (const dudovozi::json* child = node ? node->child : nullptr; child; child = child->next) {
    array.Set(index++, ConvertJsonToNapiValue(env, child));
  }
  return array;
}

Napi::Value NapiDudovoziJson::ConvertJsonToNapiObject(Napi::Env env, const dudovozi::json* node) {
  Napi::Object object = Napi::Object::New(env);
  // Keys are set in list order. When a key repeats, the later value wins: {"a":1,"a":2} ends with
  // a = 2.
  for (const dudovozi::json* child = node ? node->child : nullptr; child; child = child->next) {
    object.Set(Napi::String::New(env, child->key ? child->key : ""), ConvertJsonToNapiValue(env, child));
  }
  return object;
}
