// corvane_multieffect_testing.node: the product's module, plus a `testing` object that builds lanes' multi-effects the
// way the engine does when it creates a lane (from multiEffectFile at that
// moment), so the Node tests see what a path set from JavaScript leads to.
#include <napi.h>

#include <memory>
#include <optional>
#include <vector>

#include "TestingModule.h"
#include "MultiEffectSettings.h"
#include "MultiEffects.h"

namespace {

std::vector<std::unique_ptr<MultiEffects>> lanes;

Napi::Value openLane(const Napi::CallbackInfo& info) {
  const std::optional<juce::File> file =
      multiEffectFile == juce::File() ? std::nullopt : std::optional<juce::File>(multiEffectFile);
  lanes.push_back(std::make_unique<MultiEffects>(file));
  Napi::Object lane = Napi::Object::New(info.Env());
  lane.Set("index", static_cast<double>(lanes.size() - 1));
  lane.Set("opened", lanes.back()->isOpened());
  return lane;
}

Napi::Value loadInstance(const Napi::CallbackInfo& info) {
  const auto index = static_cast<std::size_t>(info[0].As<Napi::Number>().Uint32Value());
  if (index >= lanes.size() || !lanes[index]) throw Napi::RangeError::New(info.Env(), "no such lane");
  const std::optional<juce::Uuid> id = lanes[index]->loadInstance(juce::MemoryBlock("preset", 6));
  if (!id) return info.Env().Null();
  return Napi::String::New(info.Env(), id->toDashedString().toStdString());
}

Napi::Value closeLanes(const Napi::CallbackInfo& info) {
  lanes.clear();
  return info.Env().Undefined();
}

Napi::Value currentFile(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), multiEffectFile.getFullPathName().toStdString());
}

const mixloom::NapiExport kHooks[] = {
    {"openLane", openLane}, {"loadInstance", loadInstance},
    {"closeLanes", closeLanes}, {"multiEffectFile", currentFile},
};

}  // namespace

static Napi::Object InitMultiEffectTesting(Napi::Env env, Napi::Object exports) {
  Napi::Object module = corvaneWithTesting(env, exports, kHooks, mixloom::FunctionNames::Unnamed);
  napi_add_env_cleanup_hook(env, [](void*) { lanes.clear(); }, nullptr);
  return module;
}

MIXLOOM_REGISTER_ADDON(InitMultiEffectTesting)
