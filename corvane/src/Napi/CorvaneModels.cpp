#include "CorvaneModels.h"

#include <unistd.h>

#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "PropertyReaders.h"

namespace {

Napi::String text(Napi::Env env, const juce::String& value) { return Napi::String::New(env, value.toStdString()); }

}  // namespace

Napi::Object CorvaneModels::toNapiPluginDescription(Napi::Object object, const juce::PluginDescription& description) {
  const Napi::Env env = object.Env();
  const juce::String& fileOrIdentifier = description.fileOrIdentifier;
  const juce::String name = fileOrIdentifier.startsWith("AudioUnit")
                                ? fileOrIdentifier
                                : juce::File(fileOrIdentifier).getFileNameWithoutExtension();
  object.Set("name", text(env, name));
  object.Set("pluginName", text(env, description.name));
  object.Set("path", text(env, fileOrIdentifier));
  object.Set("format", text(env, description.pluginFormatName));
  object.Set("identifierString", text(env, description.createIdentifierString()));
  object.Set("manufacturerName", text(env, description.manufacturerName));
  object.Set("version", text(env, description.version));
  object.Set("fileOrIdentifier", text(env, fileOrIdentifier));
  object.Set("uniqueId", Napi::Number::New(env, description.uniqueId));
  object.Set("xml", text(env, description.createXml()->toString()));
  object.Set("descriptiveName", text(env, description.descriptiveName));
  object.Set("isEffect", Napi::Boolean::New(env, !description.isInstrument));
  object.Set("isStereo",
             Napi::Boolean::New(env, description.numInputChannels >= 2 && description.numOutputChannels == 2));
  return object;
}

juce::PluginDescription CorvaneModels::fromNapiPluginDescription(const Napi::Object& object) {
  juce::PluginDescription description;
  const juce::String none;
  description.name = getPropertyOrDefault(object.Get("pluginName"), none);
  description.pluginFormatName = getPropertyOrDefault(object.Get("format"), none);
  description.manufacturerName = getPropertyOrDefault(object.Get("manufacturerName"), none);
  description.version = getPropertyOrDefault(object.Get("version"), none);
  description.fileOrIdentifier = getPropertyOrDefault(object.Get("fileOrIdentifier"), none);
  description.uniqueId = getPropertyOrDefault(object.Get("uniqueId"), 0);
  description.descriptiveName = getPropertyOrDefault(object.Get("descriptiveName"), none);
  description.isInstrument = !getPropertyOrDefault(object.Get("isEffect"), true);
  return description;
}

juce::Array<juce::File> CorvaneModels::parseFileArrayArgument(const Napi::Array& paths) {
  juce::Array<juce::File> files;
  const Napi::Array names = paths.GetPropertyNames();
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value element = paths.Get(names.Get(i));
    if (!element.IsString()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR,
                  corvane::texts::notAStringArray + juce::String::fromUTF8(napiValueToHumanReadableString(paths).c_str()));
      continue;
    }
    const std::string path = element.As<Napi::String>().Utf8Value();
    if (path.empty()) continue;
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    if (access(file.getFullPathName().toRawUTF8(), F_OK) == 0) files.add(file);
  }
  return files;
}
