#include "Module.h"

#include <juce_events/juce_events.h>

#include <utility>

#include "AddonInstanceData.h"
#include "AudioDecoding.h"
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

// The exported functions in the order the host sees them; the catalogue's
// functions take their places before handleEvents as they are built.
const std::pair<const char*, Napi::Function::Callback> exportedFunctions[] = {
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
