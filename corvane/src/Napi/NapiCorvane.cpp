/*
 * Publishes NapiCorvane to JavaScript and governs how long its engine lives. Init builds the class
 * and keeps the constructor in the environment's data; CreateNewItem reads it back from there, so
 * Init has to run first in that environment. The engine exists before the constructor body runs,
 * which hooks the parameter forwarder onto it. The destructor unhooks the forwarder first, then
 * ends the engine on the message thread, or on the calling thread when no message can be posted.
 */
#include "NapiCorvane.h"

#include <juce_events/juce_events.h>

#include "AddonInstanceData.h"
#include "NapiArgumentLogging.h"

void NapiCorvane::Init(Napi::Env env, Napi::Object exports) {
  // Writable and configurable but not enumerable, like the methods of a class written in
  // JavaScript: script may replace or delete them, while for...in and Object.keys pass over them.
  // The cast is needed because or-ing two enum values gives an int.
  constexpr auto attributes = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  // The JavaScript names equal the member names except for loadPluginAsync, which is bound to
  // startLoadingPluginAsync.
  Napi::Function constructor = DefineClass(
      env, "Corvane",
      {
          InstanceMethod("reset", &NapiCorvane::reset, attributes),
          InstanceMethod("resetProcessing", &NapiCorvane::resetProcessing, attributes),
          InstanceMethod("initializeProcessAudio", &NapiCorvane::initializeProcessAudio, attributes),
          InstanceMethod("processAudio", &NapiCorvane::processAudio, attributes),
          InstanceMethod("getEffectBlockParameterLayout", &NapiCorvane::getEffectBlockParameterLayout, attributes),
          InstanceMethod("getProductionEffectsParameterLayout", &NapiCorvane::getProductionEffectsParameterLayout,
                         attributes),
          InstanceMethod("getTransitionEffectsParameterLayout", &NapiCorvane::getTransitionEffectsParameterLayout,
                         attributes),
          InstanceMethod("setParameters", &NapiCorvane::setParameters, attributes),
          InstanceMethod("getPluginParameterValueAsText", &NapiCorvane::getPluginParameterValueAsText, attributes),
          InstanceMethod("getParameterValue", &NapiCorvane::getParameterValue, attributes),
          InstanceMethod("loadPlugin", &NapiCorvane::loadPlugin, attributes),
          InstanceMethod("loadPluginAsync", &NapiCorvane::startLoadingPluginAsync, attributes),
          InstanceMethod("removePlugin", &NapiCorvane::removePlugin, attributes),
          InstanceMethod("setPluginGuiVisibility", &NapiCorvane::setPluginGuiVisibility, attributes),
          InstanceMethod("getPluginGuiVisibility", &NapiCorvane::getPluginGuiVisibility, attributes),
          InstanceMethod("togglePluginGuiVisibility", &NapiCorvane::togglePluginGuiVisibility, attributes),
          InstanceMethod("hideAllPluginGuis", &NapiCorvane::hideAllPluginGuis, attributes),
          InstanceMethod("restorePluginGuiVisibility", &NapiCorvane::restorePluginGuiVisibility, attributes),
          InstanceMethod("enablePluginProcessing", &NapiCorvane::enablePluginProcessing, attributes),
          InstanceMethod("setPluginState", &NapiCorvane::setPluginState, attributes),
          InstanceMethod("getPluginState", &NapiCorvane::getPluginState, attributes),
          InstanceMethod("supplyParameterChangedCallback", &NapiCorvane::supplyParameterChangedCallback, attributes),
          InstanceMethod("loadMultiEffect", &NapiCorvane::loadMultiEffect, attributes),
          InstanceMethod("removeMultiEffect", &NapiCorvane::removeMultiEffect, attributes),
          InstanceMethod("setMultiEffectParameters", &NapiCorvane::setMultiEffectParameters, attributes),
          InstanceMethod("setMultiEffectPreset", &NapiCorvane::setMultiEffectPreset, attributes),
          InstanceMethod("getMultiEffectInstances", &NapiCorvane::getMultiEffectInstances, attributes),
          InstanceMethod("openLoopcloud", &NapiCorvane::openLoopcloud, attributes),
          InstanceMethod("setLoopcloudVolume", &NapiCorvane::setLoopcloudVolume, attributes),
          InstanceMethod("processLoopcloudAudio", &NapiCorvane::processLoopcloudAudio, attributes),
          InstanceMethod("getProcessingPerformance", &NapiCorvane::getProcessingPerformance, attributes),
          InstanceMethod("getProcessingPerformancePerPlugin", &NapiCorvane::getProcessingPerformancePerPlugin,
                         attributes),
          StaticMethod("CreateNewItem", &NapiCorvane::CreateNewItem, attributes),
      });
  // Persistent holds a strong reference, so CreateNewItem still finds the class after script has
  // overwritten or deleted exports.Corvane.
  AddonInstanceData::of(env).corvaneConstructor = Napi::Persistent(constructor);
  exports.Set("Corvane", constructor);
}

Napi::Value NapiCorvane::CreateNewItem(const Napi::CallbackInfo& info) {
  // The constructor runs with no arguments; whatever the caller passed to CreateNewItem is
  // dropped.
  return AddonInstanceData::of(info.Env()).corvaneConstructor.New({});
}

NapiCorvane::NapiCorvane(const Napi::CallbackInfo& info) : Napi::ObjectWrap<NapiCorvane>(info) {
  verboseLogNapiArgs(info, "Corvane");
  installParameterChangedForwarder();
}

// The engine goes before the callback, so no change can reach the callback
// while it is being released. Off the message thread (the object of an
// environment that does not own it, finalised as that environment ends) the
// engine is handed to the message thread instead: plug-in instances are torn
// down there, and waiting here for the owner's pump would hold this
// environment's end until then.
NapiCorvane::~NapiCorvane() {
  // Needed on both paths: a handed-over engine can outlive this object, and a change it reports in
  // the meantime must not reach members that are gone.
  engine->setParameterChangedCallback(nullptr);
  // Also false when there is no message manager at all, so that case takes the handover path too.
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    engine.reset();
    return;
  }
  // A raw pointer, since callAsync stores its argument in a copyable std::function, which cannot
  // hold a unique_ptr capture. After release() the posted call deletes the engine; when callAsync
  // returns false that call will not run, so the engine is deleted here.
  CorvaneEngine* handed = engine.release();
  if (!juce::MessageManager::callAsync([handed] { delete handed; })) delete handed;
}
