#include "Module.h"

#include <juce_events/juce_events.h>

#include <utility>

#include "AddonInstanceData.h"
#include "AudioDecoding.h"
#include "CatalogueFunctions.h"
#include "CorvaneTexts.h"
#include "EventPump.h"
#include "InitializeLog.h"
#include "NapiCorvane.h"
#include "NapiPlayback.h"
#include "LogStatement.h"
#include "SetMultiEffect.h"

namespace {

Napi::Value handleEventsFunc(const Napi::CallbackInfo& info) {
  handleEvents();
  return info.Env().Null();
}

// The exported functions in the order the host sees them.
const std::pair<const char*, Napi::Function::Callback> exportedFunctions[] = {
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
  // The default plug-in data directory is fixed once per process, before
  // anything can read it.
  fixDefaultPluginScanDir();
  AddonInstanceData& instanceData = AddonInstanceData::create(env);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::initializing);
  juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::threadingConfigured);
  for (const auto& [name, function] : exportedFunctions) {
    // Created without a name: the host sees an empty `name` property.
    exports.Set(Napi::String::New(env, name), Napi::Function::New(env, function));
  }
  NapiCorvane::Init(env, exports);
  NapiPlayback::Init(env, exports);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::exportsBuilt);
  instanceData.addCleanupHook(env);
  return exports;
}
