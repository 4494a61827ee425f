#pragma once
// What a lane asks of its plug-in group, whether the group runs in this
// process (PluginGroup) or in the plug-in host program behind the protocol.
// The operations keep this order: the protocol names its requests after them.
//
// Threads: see the implementation.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <optional>

#include "AudioPlayheadDelay.h"
#include "Parameter.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"
#include "PluginVisibility.h"

class IPluginGroup {
 public:
  virtual ~IPluginGroup() = default;

  virtual void setParameter(const PluginInstanceId& id, const juce::String& parameterId, float value) = 0;
  virtual juce::String getParameterValueAsText(const PluginInstanceId& id, const juce::String& parameterId) const = 0;
  virtual float getParameterValue(const PluginInstanceId& id, const juce::String& parameterId) const = 0;
  virtual LoadPluginResult loadPlugin(const juce::PluginDescription& description,
                                      const std::optional<PluginInstanceId>& instanceId) = 0;
  virtual PluginResult removePlugin(const PluginInstanceId& id) = 0;
  virtual PluginResult setPluginGuiVisibility(const PluginInstanceId& id, PluginVisibility visibility) = 0;
  virtual PluginVisibilityResult getPluginGuiVisibility(const PluginInstanceId& id) const = 0;
  virtual PluginVisibilityResult togglePluginGuiVisibility(const PluginInstanceId& id) = 0;
  virtual void restorePluginGuiVisibility() = 0;
  virtual PluginResult setPluginProcessingEnabled(const PluginInstanceId& id, bool enabled) = 0;
  virtual GetPluginStateResult getState(const PluginInstanceId& id) const = 0;
  virtual PluginResult setState(const PluginInstanceId& id, const juce::MemoryBlock& data) = 0;
  virtual std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const = 0;
  virtual void resetProcessing() = 0;
  virtual int getLatency() const = 0;
  virtual void process(juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& playheadDelay) = 0;
  virtual std::optional<LoadPluginResult> loadPluginAsync(const juce::PluginDescription& description,
                                                          const std::optional<PluginInstanceId>& instanceId,
                                                          std::function<void(LoadPluginResult)> callback) = 0;

  // Set by the owner; called with the plug-in's id and the changed record.
  std::function<void(const PluginInstanceId&, const Parameter&)> onParameterChanged;
};
