#pragma once
// Tolerant readers of JavaScript values: an empty handle or undefined gives
// the default silently; a value of the wrong type (null included) gives the
// default after an ERROR line that quotes it ("value is not a string: ",
// "... a number: ", "... a bool: "). A failing Node-API call throws
// Napi::Error.
//
// Threads: the JavaScript thread.
#include <juce_core/juce_core.h>
#include <napi.h>

// Strings as UTF-8 text.
juce::String getPropertyOrDefault(const Napi::Value& value, const juce::String& defaultValue);
// Numbers converted to 32 bits as Node-API does (NaN and infinities give 0).
int getPropertyOrDefault(const Napi::Value& value, int defaultValue);
bool getPropertyOrDefault(const Napi::Value& value, bool defaultValue);
// A text literal would otherwise pick the bool reader.
juce::String getPropertyOrDefault(const Napi::Value& value, const char* defaultValue) = delete;
