// corvane_catalogue_testing.node: the product's module plus a `testing`
// object that makes lanes the way the engine does, so the Node tests see
// which plug-in host port a lane takes from the module setting when it is
// created.
#include <napi.h>

#include <exception>
#include <memory>

#include "CorvaneEngine.h"
#include "TestingModule.h"
#include "RemotePluginHostSetting.h"

namespace {

std::unique_ptr<CorvaneEngine> engine;

Napi::Value portOf(Napi::Env env, const std::optional<int>& port) {
  return port.has_value() ? Napi::Number::New(env, *port) : env.Null();
}

// The port the module setting holds now, or null.
Napi::Value currentPort(const Napi::CallbackInfo& info) { return portOf(info.Env(), remotePluginHostPort); }

// The lane of that index (made when missing) and the port it was built with.
Napi::Value lanePort(const Napi::CallbackInfo& info) {
  if (!engine) engine = std::make_unique<CorvaneEngine>();
  const auto index = static_cast<size_t>(info[0].As<Napi::Number>().Uint32Value());
  return portOf(info.Env(), engine->getOrCreateCorvaneInstance(index).pluginHostPort);
}

const mixloom::NapiExport kHooks[] = {{"remotePluginHostPort", currentPort}, {"lanePort", lanePort}};

}  // namespace

static Napi::Object InitCatalogueTesting(Napi::Env env, Napi::Object exports) {
  Napi::Object module = corvaneWithTesting(env, exports, kHooks, mixloom::FunctionNames::Unnamed);
  napi_add_env_cleanup_hook(env, [](void*) { engine.reset(); }, nullptr);
  return module;
}

MIXLOOM_REGISTER_ADDON(InitCatalogueTesting)
