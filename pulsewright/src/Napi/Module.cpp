#include <napi.h>

#include <Eigen/Core>
#include <thread>

#include "Environment.h"
#include "LoggingFunctions.h"
#include "NapiExports.h"
#include "PhraseAnalyzeWorker.h"
#include "ProcessWorker.h"

namespace pulsewright {

namespace {

constexpr mixloom::NapiExport kExports[] = {
    {"processAsync", ProcessAsync},
    {"processPhrasesAsync", ProcessPhraseAsync},
    {"enableLogging", EnableLogging},
    {"setLogLocation", SetLogLocation},
    {"enableFileLogging", EnableFileLogging},
    {"enableConsoleLogging", EnableConsoleLogging},
    {"forceCleanup", ForceCleanup},
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  installEnvironment(env);
  // Eigen queries the cache sizes once per process; the trackers' matrix
  // work uses every core.
  Eigen::initParallel();
  Eigen::setNbThreads(static_cast<int>(std::thread::hardware_concurrency()));
  return mixloom::setExports(env, exports, kExports);
}

}  // namespace

}  // namespace pulsewright

// What pulsewright.node (Loader.cpp) calls once it has loaded this library,
// in each environment that loads the addon.
extern "C" __attribute__((visibility("default"))) napi_value pulsewright_engine_init(napi_env env,
                                                                                    napi_value exports) {
  return Napi::RegisterModule(env, exports, pulsewright::Init);
}
