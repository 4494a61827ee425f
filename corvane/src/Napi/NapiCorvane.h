#pragma once
// The JavaScript class "Corvane": one lane effect engine per object, with the
// lanes, plug-in groups, multi-effects and the Loopcloud slot the host makes
// through it. Every method runs on the JavaScript thread of the object's
// environment; argument checks follow CorvaneArguments.h.
//
// In an environment that does not own the message thread (MessageThread.h)
// the calls that make or destroy plug-in instances (loadPlugin, removePlugin,
// reset) are posted to the message thread and wait for it; loadPluginAsync and
// the window methods that show or hide windows are refused, since their
// answers and events arrive on the message thread, which runs another
// environment's JavaScript.
#include <napi.h>

#include <memory>
#include <thread>

#include "CorvaneEngine.h"
#include "RateLimitedLogger.h"

class NapiCorvane : public Napi::ObjectWrap<NapiCorvane> {
 public:
  // Defines the class, keeps its constructor as the environment's
  // corvaneConstructor and sets exports.Corvane.
  static void Init(Napi::Env env, Napi::Object exports);

  explicit NapiCorvane(const Napi::CallbackInfo& info);
  ~NapiCorvane() override;

 private:
  static Napi::Value CreateNewItem(const Napi::CallbackInfo& info);

  // Lane processing.
  Napi::Value reset(const Napi::CallbackInfo& info);
  Napi::Value resetProcessing(const Napi::CallbackInfo& info);
  Napi::Value initializeProcessAudio(const Napi::CallbackInfo& info);
  Napi::Value processAudio(const Napi::CallbackInfo& info);
  Napi::Value getProcessingPerformance(const Napi::CallbackInfo& info);
  Napi::Value getProcessingPerformancePerPlugin(const Napi::CallbackInfo& info);

  // Parameters and layouts.
  Napi::Value getEffectBlockParameterLayout(const Napi::CallbackInfo& info);
  Napi::Value getProductionEffectsParameterLayout(const Napi::CallbackInfo& info);
  Napi::Value getTransitionEffectsParameterLayout(const Napi::CallbackInfo& info);
  Napi::Value getParameterLayout(const Napi::CallbackInfo& info, Corvane::ProcessingType type);
  Napi::Value setParameters(const Napi::CallbackInfo& info);
  Napi::Value getPluginParameterValueAsText(const Napi::CallbackInfo& info);
  Napi::Value getParameterValue(const Napi::CallbackInfo& info);
  Napi::Value supplyParameterChangedCallback(const Napi::CallbackInfo& info);

  // Plug-in loading.
  Napi::Value loadPlugin(const Napi::CallbackInfo& info);
  Napi::Value startLoadingPluginAsync(const Napi::CallbackInfo& info);

  // Plug-in removal, processing switch and state.
  Napi::Value removePlugin(const Napi::CallbackInfo& info);
  Napi::Value enablePluginProcessing(const Napi::CallbackInfo& info);
  Napi::Value setPluginState(const Napi::CallbackInfo& info);
  Napi::Value getPluginState(const Napi::CallbackInfo& info);

  // Plug-in windows.
  Napi::Value setPluginGuiVisibility(const Napi::CallbackInfo& info);
  Napi::Value getPluginGuiVisibility(const Napi::CallbackInfo& info);
  Napi::Value togglePluginGuiVisibility(const Napi::CallbackInfo& info);
  Napi::Value hideAllPluginGuis(const Napi::CallbackInfo& info);
  Napi::Value restorePluginGuiVisibility(const Napi::CallbackInfo& info);

  // Multi-effects.
  Napi::Value loadMultiEffect(const Napi::CallbackInfo& info);
  Napi::Value removeMultiEffect(const Napi::CallbackInfo& info);
  Napi::Value setMultiEffectParameters(const Napi::CallbackInfo& info);
  Napi::Value setMultiEffectPreset(const Napi::CallbackInfo& info);
  Napi::Value getMultiEffectInstances(const Napi::CallbackInfo& info);

  // Loopcloud.
  Napi::Value openLoopcloud(const Napi::CallbackInfo& info);
  Napi::Value setLoopcloudVolume(const Napi::CallbackInfo& info);
  Napi::Value processLoopcloudAudio(const Napi::CallbackInfo& info);

  // --- lane processing, parameters, state: private helpers ---
  // Hands the engine's parameter changes to parameterChangedCallback.
  void installParameterChangedForwarder();
  // The test addon's hooks reach the engine: they report parameter changes
  // as a plug-in would and read the lanes the tests check.
  friend class CorvaneCoreTesting;

  // --- plug-in loading, windows, multi-effects, Loopcloud: private helpers ---
  // Both loading methods: checks, the lane, the choice of the installed
  // plug-in, then the load itself or the promise of it.
  Napi::Value loadPluginInternal(const Napi::CallbackInfo& info, bool asynchronous);
  // The catalogue entry the caller means, scanned when it was only listed;
  // its errorMessage says why there is none.
  static LoadPluginResult validateLoadPluginArgument(const juce::String& laneText, const juce::String& name,
                                                     const juce::String& format,
                                                     const std::optional<PluginInstanceId>& instanceId,
                                                     const std::optional<juce::PluginDescription>& description);
  // getPluginGuiVisibility and togglePluginGuiVisibility after their INFO
  // line: the same checks, then the engine's operation on (lane, id).
  Napi::Value visibilityQuery(const Napi::CallbackInfo& info, const char* label, const char* caller,
                              PluginVisibilityResult (CorvaneEngine::*operation)(size_t, const PluginInstanceId&));

  Napi::FunctionReference parameterChangedCallback;
  // Every change of every plug-in would report a missing function again.
  mixloom::RateLimitedLogger missingFunctionLog{1.0};
  // Parameter changes are delivered only on this thread.
  const std::thread::id javaScriptThread = std::this_thread::get_id();
  std::unique_ptr<CorvaneEngine> engine = std::make_unique<CorvaneEngine>();
};
