/*
 * Turns JavaScript values into text by walking them recursively, and logs a call's arguments as
 * one line. A ValueWriter appends to a single string as it descends and keeps the objects it is
 * currently inside on a stack, which stops cycles and bounds the depth. The log functions differ
 * in level and in whether the name goes in front.
 */
#include "NapiArgumentLogging.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

#include "CorvaneTexts.h"
#include "LogStatement.h"

namespace {

// Far deeper than any argument a host passes, far shallower than what would
// exhaust the JavaScript thread's stack.
constexpr std::size_t maxNesting = 200;

std::string numberText(double number) {
  // printf's %g would say "-nan" for a NaN with its sign bit set.
  if (std::isnan(number)) return "nan";
  std::ostringstream text;
  // Keeps the decimal point a dot and leaves out digit grouping, whatever global locale the
  // process has set.
  text.imbue(std::locale::classic());
  // Six significant digits: 0.1 stays 0.1, while 1234567 becomes 1.23457e+06.
  text << std::setprecision(6) << number;
  return text.str();
}

// Node-API's buffer test accepts every view of an ArrayBuffer; only byte
// views are Buffers, so other typed arrays keep their object form.
bool isBuffer(const Napi::Value& value) {
  return value.IsBuffer() && value.IsTypedArray() &&
         value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array;
}

class ValueWriter {
 public:
  void write(const Napi::Value& value) {
    // The order of the tests matters: arrays, functions and buffers pass IsObject too, so that
    // test comes after theirs.
    if (value.IsEmpty() || value.IsUndefined()) {
      text += "undefined";
    } else if (value.IsNull()) {
      text += "null";
    } else if (value.IsBoolean()) {
      text += value.As<Napi::Boolean>().Value() ? "true" : "false";
    } else if (value.IsNumber()) {
      text += numberText(value.As<Napi::Number>().DoubleValue());
    } else if (value.IsString()) {
      text += '"';
      text += value.As<Napi::String>().Utf8Value();
      text += '"';
    } else if (value.IsArray()) {
      writeObject("[Array]", value.As<Napi::Object>());
    } else if (value.IsFunction()) {
      text += "[Function]";
    } else if (isBuffer(value)) {
      text += "[Buffer]";
    } else if (value.IsObject()) {
      writeObject("[Object]", value.As<Napi::Object>());
    } else {
      text += "[Unknown Type]";
    }
  }

  std::string text;

 private:
  void writeObject(const char* tag, const Napi::Object& object) {
    // Compares with the enclosing objects only, so one object held by two sibling properties is
    // written in full both times.
    for (const auto& ancestor : ancestors) {
      if (object.StrictEquals(ancestor)) {
        text += corvane::texts::circularValue;
        return;
      }
    }
    if (ancestors.size() >= maxNesting) {
      text += corvane::texts::tooDeepValue;
      return;
    }
    text += tag;
    const Napi::Array names = object.GetPropertyNames();
    const uint32_t count = names.Length();
    if (count == 0) {
      text += "{}";
      return;
    }
    // The handle outlives its entry here: it belongs to a scope opened further out, which closes
    // after this call returns.
    ancestors.push_back(object);
    text += "{ ";
    for (uint32_t i = 0; i < count; ++i) {
      // A Float32Array of a whole block has thousands of elements.
      Napi::HandleScope scope(object.Env());
      if (i > 0) text += ", ";
      const Napi::Value name = names.Get(i);
      // Names go through write too and come out quoted: {a: 1} gives [Object]{ "a": 1 }.
      write(name);
      text += ": ";
      write(object.Get(name));
    }
    text += " }";
    ancestors.pop_back();
  }

  std::vector<Napi::Object> ancestors;
};

juce::String labelled(const Napi::CallbackInfo& info, const char* name) {
  return juce::String::fromUTF8(("[" + std::string(name) + "] " + napiArgumentsToHumanReadableString(info)).c_str());
}

}  // namespace

std::string napiValueToHumanReadableString(const Napi::Value& value) {
  ValueWriter writer;
  writer.write(value);
  // A member is not moved implicitly on return; without std::move the whole text would be copied.
  return std::move(writer.text);
}

std::string napiArgumentsToHumanReadableString(const Napi::CallbackInfo& info) {
  ValueWriter writer;
  writer.text = "{ ";
  for (std::size_t i = 0; i < info.Length(); ++i) {
    if (i > 0) writer.text += ", ";
    writer.write(info[i]);
  }
  writer.text += " }";
  return std::move(writer.text);
}

void verboseLogNapiArgs(const Napi::CallbackInfo& info, const char* name) {
  MIXLOOM_LOG(mixloom::LogLevel::TRACE, labelled(info, name));
}

void traceLogNapiArgs(const Napi::CallbackInfo& info, const char* name) {
  MIXLOOM_LOG(mixloom::LogLevel::TRACE, labelled(info, name));
}

void audioLogNapiArgs(const Napi::CallbackInfo& info, const char* name) {
  MIXLOOM_LOG(mixloom::LogLevel::AUDIO, labelled(info, name));
}

void infoLogNapiArgs(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String::fromUTF8(napiArgumentsToHumanReadableString(info).c_str()));
}
