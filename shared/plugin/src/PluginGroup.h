#pragma once
// The four plug-in slots of one lane in this process, run one after another
// on the lane's block. Hosted plug-ins keep the order of their loads; removing
// one closes the gap and puts a fresh empty slot last.
//
// A slot whose asynchronous load is still pending is reserved: no other load
// takes it, and its plug-in's name already counts for the same-name rule, so
// a load whose completion reported success is never replaced by another.
//
// Threads: no lock of its own; the owner serialises every call (the framework's
// message thread for everything but process, setParameter and getLatency).
#include <memory>
#include <utility>
#include <vector>

#include "IPluginGroup.h"
#include "Plugin.h"

class PluginGroup : public IPluginGroup {
 public:
  static constexpr std::size_t numSlots = 4;

  explicit PluginGroup(const juce::String& laneName);
  ~PluginGroup() override;

  void setParameter(const PluginInstanceId& id, const juce::String& parameterId, float value) override;
  juce::String getParameterValueAsText(const PluginInstanceId& id, const juce::String& parameterId) const override;
  float getParameterValue(const PluginInstanceId& id, const juce::String& parameterId) const override;
  LoadPluginResult loadPlugin(const juce::PluginDescription& description,
                              const std::optional<PluginInstanceId>& instanceId) override;
  PluginResult removePlugin(const PluginInstanceId& id) override;
  PluginResult setPluginGuiVisibility(const PluginInstanceId& id, PluginVisibility visibility) override;
  PluginVisibilityResult getPluginGuiVisibility(const PluginInstanceId& id) const override;
  PluginVisibilityResult togglePluginGuiVisibility(const PluginInstanceId& id) override;
  void restorePluginGuiVisibility() override;
  PluginResult setPluginProcessingEnabled(const PluginInstanceId& id, bool enabled) override;
  GetPluginStateResult getState(const PluginInstanceId& id) const override;
  PluginResult setState(const PluginInstanceId& id, const juce::MemoryBlock& data) override;
  std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const override;
  void resetProcessing() override;
  int getLatency() const override;
  void process(juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& playheadDelay) override;
  std::optional<LoadPluginResult> loadPluginAsync(const juce::PluginDescription& description,
                                                  const std::optional<PluginInstanceId>& instanceId,
                                                  std::function<void(LoadPluginResult)> callback) override;

  void ensurePluginSlotsAvailable();
  // Closes every slot's editor window; the plug-ins stay loaded.
  void closeWindows();
  std::pair<std::optional<LoadPluginResult>, Plugin*> findPluginForLoadPlugin(
      const std::optional<PluginInstanceId>& instanceId, const juce::PluginDescription& description) const;

  // The slots in processing order.
  const std::vector<std::unique_ptr<Plugin>>& getPlugins() const { return plugins; }

 private:
  Plugin* find(const PluginInstanceId& id) const;
  // The plug-in and the parameter for a value operation, or the two ERROR
  // lines under `caller` and a null parameter.
  std::pair<Plugin*, Parameter*> findParameter(const PluginInstanceId& id, const juce::String& parameterId,
                                               const char* caller) const;

  juce::String laneName;
  juce::String laneSuffix;
  std::vector<std::unique_ptr<Plugin>> plugins;
  mutable mixloom::RateLimitedLogger latencyRefusals{1.0};
};
