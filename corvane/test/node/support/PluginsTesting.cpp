#include "PluginsTesting.h"

#include "PluginFormats.h"
#include "PluginList.h"
#include "PluginScanDirectory.h"
#include "RemotePluginHostSetting.h"

namespace {

juce::String text(const Napi::Value& value) { return juce::String::fromUTF8(value.ToString().Utf8Value().c_str()); }

// useCatalogue(directory, bundles, listOnly): makes `directory` the plug-in
// data directory and writes its pluginlist.xml with the bundles, each fully
// scanned, or listed by file only (completed on first load) when listOnly;
// an entry "AudioUnit:<name>" adds the stand-in Audio Unit of that name.
// Returns the number of types the catalogue then holds.
Napi::Value useCatalogue(const Napi::CallbackInfo& info) {
  const juce::File directory(text(info[0]));
  pluginScanDir = directory;
  PluginList list(directory);
  list.knownPlugins.clear();
  const Napi::Array bundles = info[1].As<Napi::Array>();
  const bool listOnly = info.Length() > 2 && info[2].ToBoolean().Value();
  for (uint32_t i = 0; i < bundles.Length(); ++i) {
    const juce::String bundle = text(bundles.Get(i));
    // "AudioUnit:<name>": this platform's stand-in Audio Unit of that name.
    if (bundle.startsWith(AudioUnitTestFormat::identifierPrefix)) {
      list.knownPlugins.addType(
          AudioUnitTestFormat::describe(bundle.fromFirstOccurrenceOf(AudioUnitTestFormat::identifierPrefix, false, false)));
      continue;
    }
    if (listOnly) {
      // What listing the plug-in folders enters: the bundle's name, no id.
      juce::PluginDescription listed;
      listed.name = juce::File(bundle).getFileNameWithoutExtension();
      listed.pluginFormatName = "VST3";
      listed.fileOrIdentifier = bundle;
      listed.numInputChannels = 2;
      listed.numOutputChannels = 2;
      list.knownPlugins.addType(listed);
      continue;
    }
    juce::OwnedArray<juce::PluginDescription> found;
    list.knownPlugins.scanAndAddFile(bundle, true, found, list.vst3Format, nullptr);
  }
  list.savePluginList();
  return Napi::Number::New(info.Env(), list.knownPlugins.getTypes().size());
}

// setRemotePluginHostPort(port): the setting itself; a non-number clears it.
Napi::Value setRemotePluginHostPort(const Napi::CallbackInfo& info) {
  if (info[0].IsNumber())
    remotePluginHostPort = info[0].As<Napi::Number>().Int32Value();
  else
    remotePluginHostPort.reset();
  return info.Env().Null();
}

}  // namespace

Napi::Object pluginsTesting(Napi::Env env) {
  Napi::Object hooks = Napi::Object::New(env);
  hooks.Set("useCatalogue", Napi::Function::New(env, useCatalogue, "useCatalogue"));
  hooks.Set("setRemotePluginHostPort", Napi::Function::New(env, setRemotePluginHostPort, "setRemotePluginHostPort"));
  return hooks;
}
