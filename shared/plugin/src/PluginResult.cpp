#include "PluginResult.h"

#include "LogStatement.h"
#include "PluginCoreTexts.h"

PluginResult PluginResult::error(const juce::String& message, const juce::String& laneName) {
  MIXLOOM_LOG(mixloom::LogLevel::ERROR,
              plugintexts::pluginResultError + message +
                  (laneName.isEmpty() ? juce::String() : plugintexts::forLane + laneName + ")"));
  pluginId.reset();
  errorMessage = message;
  return *this;
}

PluginResult PluginResult::errorNotFound(const PluginInstanceId& id, const juce::String& laneName) {
  return error(plugintexts::noPluginFound + id.toDashedString(), laneName);
}
