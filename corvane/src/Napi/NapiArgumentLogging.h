#pragma once
// Readable text of JavaScript values, and the log lines every entry point
// writes with the arguments it was called with.
//
// Threads: the JavaScript thread of the call. A Node-API query that fails
// throws Napi::Error out of these functions and nothing is logged. The logging
// functions test the threshold first: below it they touch no argument.
//
// They live outside any namespace on purpose: the caller column of their lines
// is then their whole signature.
#include <napi.h>

#include <string>

// "{ " + the arguments' texts joined by ", " + " }"; no argument gives "{  }".
std::string napiArgumentsToHumanReadableString(const Napi::CallbackInfo& info);

// One value as text (UTF-8): undefined, null, true/false, numbers as printf's
// %g, strings in double quotes without escaping, "[Array]" or "[Object]"
// followed by its enumerable properties in braces, "[Function]", "[Buffer]",
// "[Unknown Type]". An object met again inside itself is written
// "[Circular]", and nesting deeper than a few hundred levels "[Too Deep]".
std::string napiValueToHumanReadableString(const Napi::Value& value);

// TRACE "[" + name + "] " + the arguments' text.
void verboseLogNapiArgs(const Napi::CallbackInfo& info, const char* name);
// The same line; only the caller column differs.
void traceLogNapiArgs(const Napi::CallbackInfo& info, const char* name);
// AUDIO "[" + name + "] " + the arguments' text: the per-block calls, whose
// lines carry every sample.
void audioLogNapiArgs(const Napi::CallbackInfo& info, const char* name);
// INFO with the arguments' text alone, written just before an argument check
// throws.
void infoLogNapiArgs(const Napi::CallbackInfo& info);
