/*
 * Turns a result into an error in place and logs it; the returned copy allows `return
 * result.error(...)`, while wider records call it for its effect and return themselves.
 */
#include "PluginResult.h"

#include "LogStatement.h"
#include "PluginCoreTexts.h"

PluginResult PluginResult::error(const juce::String& message, const juce::String& laneName) {
  MIXLOOM_LOG(mixloom::LogLevel::ERROR,
              mixloom::plugin::texts::pluginResultError + message +
                  (laneName.isEmpty() ? juce::String() : mixloom::plugin::texts::forLane + laneName + ")"));
  // Drops an id that was set before the failure.
  pluginId.reset();
  errorMessage = message;
  return *this;
}

PluginResult PluginResult::errorNotFound(const PluginInstanceId& id, const juce::String& laneName) {
  return error(mixloom::plugin::texts::noPluginFound + id.toDashedString(), laneName);
}
