#include <napi.h>

#include <Eigen/Core>
#include <thread>

#include "LoggingFunctions.h"
#include "PhraseAnalyzeWorker.h"
#include "ProcessWorker.h"

namespace {

struct Export {
  const char* name;
  Napi::Value (*function)(const Napi::CallbackInfo&);
};

// The host enumerates the exports; their order is part of the interface.
constexpr Export kExports[] = {
    {"processAsync", ProcessAsync},
    {"processPhrasesAsync", ProcessPhraseAsync},
    {"enableLogging", EnableLogging},
    {"setLogLocation", SetLogLocation},
    {"enableFileLogging", EnableFileLogging},
    {"enableConsoleLogging", EnableConsoleLogging},
    {"forceCleanup", ForceCleanup},
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // Eigen queries the cache sizes once per process; the trackers' matrix
  // work uses every core.
  Eigen::initParallel();
  Eigen::setNbThreads(static_cast<int>(std::thread::hardware_concurrency()));
  for (const Export& entry : kExports) {
    exports.Set(entry.name, Napi::Function::New(env, entry.function, entry.name));
  }
  return exports;
}

}  // namespace

NODE_API_MODULE(pulsewright, Init)
