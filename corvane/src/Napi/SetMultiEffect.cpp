/*
 * Stores the path of the multi-effect bundle in multiEffectFile for later use, or logs the call
 * and throws when the first argument is not a string.
 */
#include "SetMultiEffect.h"

#include "MultiEffectLogging.h"
#include "MultiEffectSettings.h"
#include "MultiEffectTexts.h"
#include "NapiArgumentLogging.h"

Napi::Value setMultiEffect(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::multieffect::texts::setMultiEffectName);
  if (info.Length() >= 1 && info[0].IsString()) {
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    // An empty path resets the setting to a null File; further arguments are ignored.
    multiEffectFile = path.empty() ? juce::File() : juce::File(juce::String::fromUTF8(path.c_str()));
    return info.Env().Null();
  }
  infoLogNapiArgs(info);
  multieffectlog::logAs(mixloom::LogLevel::ERROR, corvane::multieffect::texts::setMultiEffectCaller,
                        corvane::multieffect::texts::setMultiEffectArguments);
  throw Napi::TypeError::New(info.Env(), corvane::multieffect::texts::setMultiEffectArguments);
}
