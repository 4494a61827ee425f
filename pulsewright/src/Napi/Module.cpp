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

static Napi::Object InitPulsewright(Napi::Env env, Napi::Object exports) { return pulsewright::Init(env, exports); }

NODE_API_MODULE(pulsewright, InitPulsewright)
