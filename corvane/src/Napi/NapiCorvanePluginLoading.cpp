/*
 * Loads a plug-in into a lane, either before returning or behind a promise. Both entry points go
 * through loadPluginInternal, which reads the arguments, gets the lane, lets
 * validateLoadPluginArgument pick a catalogue entry and then loads it. A LoadPluginResult carries
 * the outcome between the steps: an empty errorMessage means go on, any other text goes back to
 * script in the result. The synchronous path does lookup and load in one message thread call; the
 * asynchronous one must already be on that thread.
 */
#include "CorvaneArguments.h"
#include "MessageThreadCalls.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiAsyncPluginLoader.h"
#include "NapiCorvane.h"
#include "PluginList.h"
#include "PluginScanDirectory.h"

Napi::Value NapiCorvane::loadPlugin(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  return loadPluginInternal(info, false);
}

Napi::Value NapiCorvane::startLoadingPluginAsync(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "");
  return loadPluginInternal(info, true);
}

Napi::Value NapiCorvane::loadPluginInternal(const Napi::CallbackInfo& info, bool asynchronous) {
  static constexpr const char* caller = "NapiCorvane::loadPluginInternal";
  verboseLogNapiArgs(info, corvane::texts::loadPluginInternalName);
  checkArguments(info, 3, {JsType::Number, JsType::String, JsType::String}, caller);

  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  const juce::String name = juce::String::fromUTF8(info[1].As<Napi::String>().Utf8Value().c_str());
  const juce::String format = juce::String::fromUTF8(info[2].As<Napi::String>().Utf8Value().c_str());
  // The lane is made before the plug-in is looked up, so it exists afterwards even when the lookup
  // fails.
  Corvane& lane = engine->getOrCreateCorvaneInstance(laneIndex);

  // A fourth argument that is not a string is passed over without an error, whereas a fifth that
  // is neither null nor undefined has to be an object.
  std::optional<PluginInstanceId> instanceId;
  if (info.Length() >= 4 && info[3].IsString()) instanceId = CorvaneModels::getPluginInstanceId(info[3]);

  std::optional<juce::PluginDescription> description;
  if (info.Length() >= 5 && !info[4].IsUndefined() && !info[4].IsNull()) {
    checkArgumentType(info, 4, JsType::Object, caller);
    description = CorvaneModels::fromNapiPluginDescription(info[4].As<Napi::Object>());
  }

  const juce::String laneText(static_cast<juce::uint64>(laneIndex));
  const Napi::Env env = info.Env();
  if (!asynchronous) {
    // The catalogue's single scan and the load both make plug-in instances.
    LoadPluginResult loaded;
    corvane::runNeedingMessageThread(info, "loadPlugin", [&] {
      loaded = validateLoadPluginArgument(laneText, name, format, instanceId, description);
      if (loaded.errorMessage.isEmpty()) loaded = lane.loadPlugin(loaded.pluginDescription, instanceId);
    });
    return CorvaneModels::toNapiLoadPluginResult(Napi::Object::New(env), loaded);
  }

  // Its answer arrives on the message thread, which must be this thread.
  corvane::requireOwnMessageThread(info, "loadPluginAsync");
  const LoadPluginResult chosen = validateLoadPluginArgument(laneText, name, format, instanceId, description);
  // A failed lookup returns the result object itself, not a promise; script that uses await
  // receives it all the same.
  if (chosen.errorMessage.isNotEmpty()) return CorvaneModels::toNapiLoadPluginResult(Napi::Object::New(env), chosen);

  auto loader = std::make_unique<NapiAsyncPluginLoader>(info, lane, chosen.pluginDescription, instanceId);
  // Taken now because queue() takes the loader over and leaves this pointer empty.
  const Napi::Promise promise = loader->promise();
  // An immediate answer settles the promise here and the loader is freed on return; queueing it
  // would wait for a callback that does not come.
  if (const auto answer = loader->getLoadPluginResult()) {
    loader->resolveInstantly(CorvaneModels::toNapiLoadPluginResult(Napi::Object::New(env), *answer));
    return promise;
  }
  NapiAsyncPluginLoader::queue(std::move(loader));
  return promise;
}

LoadPluginResult NapiCorvane::validateLoadPluginArgument(const juce::String& laneText, const juce::String& name,
                                                         const juce::String& format,
                                                         const std::optional<PluginInstanceId>& instanceId,
                                                         const std::optional<juce::PluginDescription>& description) {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::validatingLoadPlugin);
  PluginList pluginList(getPluginScanDir());
  LoadPluginResult result;

  std::optional<juce::PluginDescription> found;
  if (description) {
    // First pass: format, name and manufacturer must all agree, and the first match wins.
    for (const auto& listed : pluginList.getPlugins(nullptr)) {
      if (listed.pluginFormatName == description->pluginFormatName && listed.name == description->name &&
          listed.manufacturerName == description->manufacturerName) {
        found = listed;
        break;
      }
    }
    // A description of our own (a scan gave it its id) names the plug-in by
    // its real name, while listing the folders enters its bundle under the
    // file's name: the same file in the catalogue is the same plug-in.
    if (!found && description->uniqueId != 0) {
      for (const auto& listed : pluginList.getPlugins(nullptr)) {
        if (listed.pluginFormatName == description->pluginFormatName &&
            listed.fileOrIdentifier == description->fileOrIdentifier) {
          // The caller's description is kept because it has the real name. If Reverb.vst3 is
          // listed as "Reverb" and described as "Reverb Pro", the first pass fails on the name and
          // this one matches on format and file.
          found = *description;
          break;
        }
      }
    }
    // Last resort: name and format alone, without the manufacturer.
    if (!found)
      found = pluginList.findPluginWithName(description->name, juce::StringArray(description->pluginFormatName), nullptr);
  } else {
    MIXLOOM_LOG(mixloom::LogLevel::WARN, corvane::texts::loadingByNameAndFormat);
    found = pluginList.findPluginWithName(name, juce::StringArray(format), nullptr);
  }

  if (!found) {
    result.error(corvane::texts::cannotFindPlugin + name + corvane::texts::andFormat + format + "'", laneText);
    return result;
  }
  // This has to pass before the entry is copied into the result, since the caller takes an empty
  // errorMessage as leave to load.
  if (!pluginList.scanSinglePluginIfNecessary(*found, format)) {
    result.error(corvane::texts::pluginScanFailed + found->descriptiveName + "'", laneText);
    return result;
  }
  result.pluginDescription = *found;
  if (instanceId) result.pluginId = instanceId;
  return result;
}
