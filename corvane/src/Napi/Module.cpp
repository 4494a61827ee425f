#include "Module.h"

#include "AddonInstanceData.h"
#include "AudioDecoding.h"
#include "CatalogueFunctions.h"
#include "CorvaneTexts.h"
#include "EventPump.h"
#include "InitializeLog.h"
#include "LogStatement.h"
#include "Logger.h"
#include "NapiCorvane.h"
#include "NapiExports.h"
#include "NapiPlayback.h"
#include "SafeAsyncWorker.h"
#include "SetMultiEffect.h"

namespace {

Napi::Value handleEventsFunc(const Napi::CallbackInfo& info) {
  // Only the message thread's owner pumps; an environment that calls in
  // after the owner has ended takes the pump over.
  if (AddonInstanceData::of(info.Env()).ownsMessageThread()) handleEvents();
  return info.Env().Null();
}

// A promise handler that threw, logged by kind; the lines name the handler
// that failed, as the host's log readers expect.
void logSettleFailure(mixloom::SafeAsyncWorker::SettleStep step, mixloom::SafeAsyncWorker::FailureKind kind,
                      const std::string& what) {
  using Worker = mixloom::SafeAsyncWorker;
  const char* caller = step == Worker::SettleStep::Resolve ? "SafeAsyncWorker::OnOK" : "SafeAsyncWorker::OnError";
  const juce::String text = juce::String::fromUTF8(what.c_str());
  switch (kind) {
    case Worker::FailureKind::NodeApi:
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, corvane::texts::napiErrorOccured + text);
      break;
    case Worker::FailureKind::Standard:
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, corvane::texts::cppExceptionOccured + text);
      break;
    case Worker::FailureKind::Other:
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::FATAL))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::FATAL, caller, corvane::texts::unknownExceptionOccured);
      break;
  }
}

// The exported functions in the order the host sees them.
const mixloom::NapiExport exportedFunctions[] = {
    {"setRemotePluginHostPort", setRemotePluginHostPort},
    {"setPluginScannerDirectory", setPluginScannerDirectory},
    {"startPluginScan", startPluginScan},
    {"removeDeadMansPedalFile", removeDeadMansPedalFile},
    {"clearBlackListedPlugins", clearBlackListedPlugins},
    {"getPluginList", getPluginList},
    {"getPluginListWithoutScanning", getPluginListWithoutScanning},
    {"getBlackListedPlugins", getBlackListedPlugins},
    {"handleEvents", handleEventsFunc},
    {"setMultiEffect", setMultiEffect},
    {"getAudioFileInfo", GetAudioFileInfo},
    {"decodeAudio", DecodeAudio},
    {"decodeFullAudio", DecodeFullAudio},
    {"decodeFullAudioBuffer", DecodeFullAudioBuffer},
    {"initializeLog", InitializeLog},
};

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  AddonInstanceData& instanceData = AddonInstanceData::create(env);
  mixloom::SafeAsyncWorker::logSettleFailures(logSettleFailure);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::initializing);
  instanceData.ownsMessageThread();
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::threadingConfigured);
  // Created without names: the host has always seen an empty `name`.
  mixloom::setExports(env, exports, exportedFunctions, mixloom::FunctionNames::Unnamed);
  NapiCorvane::Init(env, exports);
  NapiPlayback::Init(env, exports);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::exportsBuilt);
  return exports;
}
