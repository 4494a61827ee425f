/*
 * Lets JavaScript show, hide, toggle and query plug-in windows through the engine. Calls that name
 * a lane check their arguments before converting them for the engine, and its result goes back as
 * an object, or as null where there is none. Calls that change windows also pass
 * requireOwnMessageThread before they reach the engine; the plain query does not.
 */
#include "CorvaneArguments.h"
#include "MessageThreadCalls.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

// The engine method comes in as a pointer to member, so reading and toggling share the same checks
// and conversions. No thread check is made here: a caller whose operation changes a window must
// make it first.
Napi::Value NapiCorvane::visibilityQuery(const Napi::CallbackInfo& info, const char* label, const char* caller,
                                         PluginVisibilityResult (CorvaneEngine::*operation)(size_t,
                                                                                            const PluginInstanceId&)) {
  verboseLogNapiArgs(info, label);
  checkArguments(info, 2, {JsType::Number, JsType::String}, caller);
  const PluginVisibilityResult result =
      ((*engine).*operation)(CorvaneModels::getLaneIndex(info[0]), CorvaneModels::getPluginInstanceId(info[1]));
  return CorvaneModels::toNapiPluginVisibilityResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::setPluginGuiVisibility(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  verboseLogNapiArgs(info, corvane::texts::setPluginGuiVisibilityName);
  checkArguments(info, 2, {JsType::Number, JsType::String}, "NapiCorvane::setPluginGuiVisibility");
  corvane::requireOwnMessageThread(info, "setPluginGuiVisibility");
  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  const PluginInstanceId pluginId = CorvaneModels::getPluginInstanceId(info[1]);
  // Only an exact (lane, id, flag) call says shown or hidden; anything else
  // hides the window until the lane's windows are restored.
  PluginVisibility visibility = PluginVisibility::hiddenByHideAll;
  // With true as third argument this gives shown, with false hidden. A third argument of 1 is not
  // a boolean and is not converted, so the value set above stays.
  if (info.Length() == 3 && info[2].IsBoolean())
    visibility = info[2].As<Napi::Boolean>().Value() ? PluginVisibility::shown : PluginVisibility::hidden;
  const PluginResult result = engine->setPluginGuiVisibility(laneIndex, pluginId, visibility);
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::getPluginGuiVisibility(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  return visibilityQuery(info, corvane::texts::getPluginGuiVisibilityName, "NapiCorvane::getPluginGuiVisibility",
                         &CorvaneEngine::getPluginGuiVisibility);
}

Napi::Value NapiCorvane::togglePluginGuiVisibility(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  // Comes before the argument checks, which are inside visibilityQuery; setPluginGuiVisibility
  // checks its arguments first and the thread second.
  corvane::requireOwnMessageThread(info, "togglePluginGuiVisibility");
  return visibilityQuery(info, corvane::texts::togglePluginGuiVisibilityName, "NapiCorvane::togglePluginGuiVisibility",
                         &CorvaneEngine::togglePluginGuiVisibility);
}

Napi::Value NapiCorvane::hideAllPluginGuis(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  verboseLogNapiArgs(info, corvane::texts::hideAllPluginGuisName);
  corvane::requireOwnMessageThread(info, "hideAllPluginGuis");
  engine->hideAllPluginGuis();
  return info.Env().Null();
}

Napi::Value NapiCorvane::restorePluginGuiVisibility(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::restorePluginGuiVisibilityName);
  checkArguments(info, 1, {JsType::Number}, "NapiCorvane::restorePluginGuiVisibility");
  corvane::requireOwnMessageThread(info, "restorePluginGuiVisibility");
  // Restores one lane per call, while hideAllPluginGuis takes no lane.
  engine->restorePluginGuiVisibility(CorvaneModels::getLaneIndex(info[0]));
  return info.Env().Null();
}
