#pragma once
// The effects engine behind one JavaScript Corvane object: every lane of the
// mix, created the first time an operation names its index, the alignment of
// the lanes' latencies, the Loopcloud slot and the path by which plug-in
// parameter changes reach the host.
//
// Threads: the JavaScript thread, which is the framework's message thread;
// no locks, so one engine must not be used from two threads.
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "AudioPlayhead.h"
#include "Corvane.h"
#include "LatencyCompensator.h"
#include "MultiEffects.h"
#include "Parameter.h"
#include "ParameterLayout.h"
#include "Plugin.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"
#include "PluginVisibility.h"

// One entry of setParameters; the null plug-in id addresses the lane's own
// parameters.
struct ParameterChange {
  juce::String parameter;
  juce::String secondText;  // read by nothing
  float value = 0.0f;
  PluginInstanceId pluginId = juce::Uuid::null();
};

struct LatencyPair {
  std::int32_t mixerLatency = 0;
  std::int32_t masterLatency = 0;
};

// dB readings after one block.
struct ProcessingGains {
  float trackCompressorReductionGain = 0.0f;
  float trackCompressorOutputGain = 0.0f;
  float limiterOutputGain = 0.0f;
  float limiterReductionGain = 0.0f;
  // Set on the first block after the plug-in host of the lane was lost.
  bool pluginHostLost = false;
};

class CorvaneEngine {
 public:
  using ParameterChangedCallback = std::function<void(size_t, const juce::Uuid&, const Parameter&)>;

  CorvaneEngine();
  ~CorvaneEngine();
  CorvaneEngine(const CorvaneEngine&) = delete;
  CorvaneEngine& operator=(const CorvaneEngine&) = delete;

  Corvane& getOrCreateCorvaneInstance(size_t laneIndex);
  LatencyPair initializeProcessAudio(int masterChannelIndex);
  ProcessingGains processAudio(size_t laneIndex, juce::AudioBuffer<float>& buffer, const AudioPlayhead& playhead);
  void resetProcessing(size_t laneIndex);
  void reset();
  void setParameterChangedCallback(ParameterChangedCallback callback);

  // The lane's own parameters.
  const ParameterLayout* getParameterLayout(size_t laneIndex, int processingType);
  void setParameters(size_t laneIndex, const std::vector<ParameterChange>& changes);
  float getParameterValue(size_t laneIndex, const PluginInstanceId& pluginId, const juce::String& parameter);
  juce::String getPluginParameterValueAsText(size_t laneIndex, const PluginInstanceId& pluginId,
                                             const juce::String& parameter);

  // The lane's plug-ins, through its plug-in group.
  LoadPluginResult loadPlugin(size_t laneIndex, const juce::PluginDescription& description,
                              const std::optional<juce::Uuid>& instanceId);
  std::optional<LoadPluginResult> loadPluginAsync(size_t laneIndex, const juce::PluginDescription& description,
                                                  const std::optional<juce::Uuid>& instanceId,
                                                  std::function<void(LoadPluginResult)> callback);
  PluginResult removePlugin(size_t laneIndex, const PluginInstanceId& pluginId);
  PluginVisibilityResult getPluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId);
  PluginResult enablePluginProcessing(size_t laneIndex, const PluginInstanceId& pluginId, bool enabled);
  PluginResult setPluginState(size_t laneIndex, const PluginInstanceId& pluginId, const juce::MemoryBlock& state);
  GetPluginStateResult getPluginState(size_t laneIndex, const PluginInstanceId& pluginId);
  std::map<juce::Uuid, float> getProcessingPerformancePerPlugin(size_t laneIndex);

  // Plug-in windows: at most one lane's windows are open after any of these.
  PluginResult setPluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId, PluginVisibility visibility);
  PluginVisibilityResult togglePluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId);
  void restorePluginGuiVisibility(size_t laneIndex);
  void hideAllPluginGuis();

  // The lane's multi-effects.
  std::optional<juce::Uuid> loadMultiEffect(size_t laneIndex, const juce::MemoryBlock& preset,
                                            const std::optional<juce::Uuid>& instanceId);
  bool removeMultiEffect(size_t laneIndex, const juce::Uuid& instanceId);
  bool setMultiEffectParameters(size_t laneIndex, const juce::Uuid& instanceId,
                                const MultiEffects::Parameters& parameters);
  bool setMultiEffectPreset(size_t laneIndex, const juce::Uuid& instanceId, const juce::MemoryBlock& preset);
  std::vector<juce::Uuid> getMultiEffectInstances(size_t laneIndex);

  // The engine-wide Loopcloud slot.
  LoadPluginResult openLoopcloud();
  void setLoopcloudVolume(float volume);
  void processLoopcloudAudio(juce::AudioBuffer<float>& buffer, const AudioPlayhead& playhead);
  float getLoopcloudVolume() const { return loopcloudVolume.getTargetValue(); }

  // Percent of real time over every lane and the Loopcloud plug-in.
  float getProcessingPerformance() const;

  const std::map<size_t, std::unique_ptr<Corvane>>& getLanes() const { return lanes; }
  const LatencyCompensator& getLatencyCompensator() const { return latencyCompensator; }

 private:
  // The rapid-change guard and the hiding of every lane but `except`.
  void beginWindowOperation(const char* operation);
  void hideWindowsOfLanesOtherThan(std::optional<size_t> except);
  Parameter* findOwnParameter(Corvane& lane, const juce::String& id) const;

  std::map<size_t, std::unique_ptr<Corvane>> lanes;
  LatencyCompensator latencyCompensator;
  mixloom::RateLimitedLogger latencyRefusals{1.0};
  Plugin loopcloudPlugin;
  juce::SmoothedValue<float> loopcloudVolume;
  juce::int64 lastVisibilityChangeMs = 0;
  ParameterChangedCallback parameterChangedCallback;
};
