#pragma once
// The JavaScript thread's switches of the addon's logging and forceCleanup.
#include <napi.h>

namespace pulsewright {

// enableLogging(on): console and file together.
Napi::Value EnableLogging(const Napi::CallbackInfo& info);
Napi::Value EnableFileLogging(const Napi::CallbackInfo& info);
Napi::Value EnableConsoleLogging(const Napi::CallbackInfo& info);
// setLogLocation(path): moves the log file; opens it at once when file
// logging is on, creating its folders.
Napi::Value SetLogLocation(const Napi::CallbackInfo& info);
// forceCleanup(): waits for any running analysis (torchGlobalMutex), then
// releases cached device and heap memory.
Napi::Value ForceCleanup(const Napi::CallbackInfo& info);

}  // namespace pulsewright
