#include "AddonInstanceData.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>

#include "CatalogueFunctions.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "MessageThread.h"
#include "MultiEffectSettings.h"
#include "PluginScanDirectory.h"
#include "RemotePluginHostSetting.h"

namespace corvane {

// Made for the first environment that loads the addon, gone with the last.
class SharedModuleState {
 public:
  SharedModuleState() {
    // Fixed once per process, before anything can read it.
    fixDefaultPluginScanDir();
    juce::MessageManager::getInstance();
  }
  // The framework's message manager stays: plug-in instances of the last
  // environment are finalised after its clean-up hook and still post to it.
  ~SharedModuleState() {
    remotePluginHostPort.reset();
    pluginScanDir = juce::File();
    multiEffectFile = juce::File();
  }
  SharedModuleState(const SharedModuleState&) = delete;
  SharedModuleState& operator=(const SharedModuleState&) = delete;
};

namespace {
mixloom::SharedAcrossEnvironments<SharedModuleState> sharedState;
}

}  // namespace corvane

AddonInstanceData::AddonInstanceData()
    : shared(corvane::sharedState.acquire([] { return std::make_shared<corvane::SharedModuleState>(); })) {}

AddonInstanceData::~AddonInstanceData() = default;

AddonInstanceData& AddonInstanceData::create(Napi::Env env) {
  return mixloom::installEnvironmentRecord<AddonInstanceData>(env);
}

AddonInstanceData& AddonInstanceData::of(Napi::Env env) {
  auto* record = mixloom::findEnvironmentRecord<AddonInstanceData>(env);
  if (record == nullptr) throw Napi::Error::New(env, corvane::texts::notInitialised);
  return *record;
}

bool AddonInstanceData::ownsMessageThread() const { return corvane::claimMessageThread(endedFlag()); }

void AddonInstanceData::finish() {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::cleanupHookCalled);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  corvane::releaseMessageThread(endedFlag());
  shared.reset();
}
