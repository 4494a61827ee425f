// Removal, the processing switch and the state of one hosted plug-in.
#include <optional>

#include "CorvaneArguments.h"
#include "MessageThreadCalls.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "NapiCorvane.h"

namespace {

// The state text is the framework's memory-block text: the byte count in
// decimal, ".", then six bits per character. The framework sizes the block
// by the count alone, so a count that the characters after the "." cannot
// fill is refused before it can size anything: only plain digits are taken,
// and at most floor(6 * characters / 8) bytes.
std::optional<juce::MemoryBlock> decodeStateText(const juce::String& state) {
  const int dot = state.indexOfChar('.');
  // indexOfChar gives -1 without a dot and 0 when nothing precedes it; both are refused. Ten
  // digits at most keep the count below 10,000,000,000, so the sum below cannot overflow 64 bits.
  if (dot < 1 || dot > 10) return std::nullopt;
  juce::uint64 declared = 0;
  for (int i = 0; i < dot; ++i) {
    const juce::juce_wchar digit = state[i];
    if (digit < '0' || digit > '9') return std::nullopt;
    declared = declared * 10 + static_cast<juce::uint64>(digit - '0');
  }
  // The dot and the count are left out: "4.ABCDEF" is 8 characters long, of which 8 - 1 - 1 = 6
  // carry data.
  const auto characters = static_cast<juce::uint64>(state.length() - dot - 1);
  // Multiplying first matters, as 6 / 8 alone is 0 in integers. Six characters give 36 / 8 = 4, so
  // a count of 4 passes and 5 is refused. "0." passes this test too, with a count of zero bytes.
  if (declared > characters * 6 / 8) return std::nullopt;
  juce::MemoryBlock block;
  // The whole text goes in, because the framework reads the count in front of the dot itself.
  if (!block.fromBase64Encoding(state)) return std::nullopt;
  return block;
}

}  // namespace

Napi::Value NapiCorvane::removePlugin(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "removePlugin");
  checkArguments(info, 2, {JsType::Number, JsType::String}, "NapiCorvane::removePlugin");
  // Read here and not in the lambda: JavaScript values may be used only on the thread of their
  // environment, and the lambda may run on the message thread.
  const size_t laneIndex = CorvaneModels::getLaneIndex(info[0]);
  const PluginInstanceId pluginId = CorvaneModels::getPluginInstanceId(info[1]);
  PluginResult result;
  corvane::runNeedingMessageThread(info, "removePlugin",
                                   [&] { result = engine->removePlugin(laneIndex, pluginId); });
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::enablePluginProcessing(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "enablePluginProcessing");
  checkArguments(info, 3, {JsType::Number, JsType::String, JsType::Boolean}, "NapiCorvane::enablePluginProcessing");
  // Runs on the calling thread without a handover, unlike removePlugin, as no plug-in instance is
  // made or destroyed.
  const PluginResult result =
      engine->enablePluginProcessing(CorvaneModels::getLaneIndex(info[0]), CorvaneModels::getPluginInstanceId(info[1]),
                                    info[2].As<Napi::Boolean>().Value());
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::getPluginState(const Napi::CallbackInfo& info) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  verboseLogNapiArgs(info, "getPluginState");
  checkArguments(info, 2, {JsType::Number, JsType::String}, "NapiCorvane::getPluginState");
  const GetPluginStateResult result =
      engine->getPluginState(CorvaneModels::getLaneIndex(info[0]), CorvaneModels::getPluginInstanceId(info[1]));
  return CorvaneModels::toNapiGetPluginStateResult(Napi::Object::New(info.Env()), result);
}

Napi::Value NapiCorvane::setPluginState(const Napi::CallbackInfo& info) {
  static constexpr const char* caller = "NapiCorvane::setPluginState";
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  checkArguments(info, 3, {JsType::Number, JsType::String, JsType::String}, caller);
  const size_t lane = CorvaneModels::getLaneIndex(info[0]);
  const PluginInstanceId pluginId = CorvaneModels::getPluginInstanceId(info[1]);
  const juce::String text = juce::String::fromUTF8(info[2].As<Napi::String>().Utf8Value().c_str());
  // Logged before decoding, so a text that is refused below can be found in the debug log as well.
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::stateLabel + text);
  const std::optional<juce::MemoryBlock> state = decodeStateText(text);
  // Unreadable text is refused before the engine is called, so the plug-in keeps its state; a
  // failure inside the engine comes back in the result object instead. The next line reads *state
  // and relies on refuseCall not returning.
  if (!state) refuseCall(info, corvane::texts::failedOpenPresetState + pluginId.toDashedString(), caller);
  const PluginResult result = engine->setPluginState(lane, pluginId, *state);
  return CorvaneModels::toNapiPluginResult(Napi::Object::New(info.Env()), result);
}
