#pragma once
// One plug-in slot of a lane: hosts at most one effect plug-in instance, runs
// it on the lane's stereo 2048-sample blocks, keeps its parameter layout and
// load measurement, and while the plug-in is bypassed delays the block by the
// plug-in's latency so the lane's timing does not change. The editor window
// operations live in PluginWindow.cpp.
//
// Threads: loading, unloading, windows and asynchronous completions on the
// framework's message thread; process on the owner's processing thread
// (serialised by the owner against the rest). No lock of its own.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

#include "AudioPlayhead.h"
#include "Parameter.h"
#include "ParameterLayout.h"
#include "PluginFormats.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"
#include "PluginVisibility.h"
#include "SampleDelay.h"

class PluginWindow;

class Plugin : public juce::AudioProcessorListener {
 public:
  static constexpr double sampleRate = 44100.0;
  static constexpr int blockSize = 2048;

  explicit Plugin(const juce::String& laneName);
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void audioProcessorParameterChanged(juce::AudioProcessor* processor, int parameterIndex, float newValue) override;
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

  LoadPluginResult loadPlugin(juce::PluginDescription description, std::optional<PluginInstanceId> instanceId);
  LoadPluginResult loadPluginInternal(const juce::PluginDescription& description,
                                      const std::optional<PluginInstanceId>& instanceId);
  std::optional<LoadPluginResult> loadPluginAsync(juce::PluginDescription description,
                                                  std::optional<PluginInstanceId> instanceId,
                                                  std::function<void(LoadPluginResult)> callback);
  LoadPluginResult finalizeLoadPlugin(LoadPluginResult&& result, std::unique_ptr<juce::AudioPluginInstance> instance);
  void unload();

  void prepareToPlay();
  void process(juce::AudioBuffer<float>& buffer, const AudioPlayhead& blockPlayhead);
  void enableProcessing(bool enabled);

  juce::String getReadablePluginString() const;
  std::optional<juce::PluginDescription> getPluginDescription() const;
  Parameter* getParameterForParameterId(const juce::String& parameterId) const;

  PluginResult setGuiVisibility(PluginVisibility visibility);
  // Closes the editor window, if any, without changing the stored visibility.
  void destroyWindow();
  PluginVisibilityResult getGuiVisibility() const;

  juce::String getParameterValueAsText(const juce::String& parameterId) const;
  float getParameterValue(const juce::String& parameterId) const;
  GetPluginStateResult getState() const;
  PluginResult setState(const juce::MemoryBlock& data);

  const PluginInstanceId& getInstanceId() const { return instanceId; }
  const juce::String& getLaneName() const { return laneName; }
  const juce::String& getLaneSuffix() const { return laneSuffix; }
  juce::AudioPluginInstance* getInstance() const { return instance.get(); }
  // The plug-in's own latency; a claim beyond mixloom::plugin::largestLatencySamples
  // (or below 0) is logged and counts as 0.
  int getLatencySamples() const;
  double getLoadAsProportion() const { return loadMeasurer.getLoadAsProportion(); }
  float getLoadAsPercentage() const { return static_cast<float>(loadMeasurer.getLoadAsPercentage()); }
  PluginVisibility getStoredVisibility() const { return visibility; }
  bool hasWindow() const { return window != nullptr; }
  PluginWindow* getWindow() const { return window.get(); }
  bool isProcessingEnabled() const { return processingEnabled; }
  // The name of the plug-in whose asynchronous creation this slot awaits.
  const std::optional<juce::String>& getPendingLoadName() const { return pendingLoadName; }

  std::function<void(const PluginInstanceId&, const Parameter&)> onParameterChanged;

  // Times the processing of one block into the slot's load measurement.
  // The plug-in's readable name is built only for the warning: asking a
  // VST3 instance for its description queries its factory every time.
  struct ScopedPerformanceMeasurer {
    ScopedPerformanceMeasurer(juce::AudioProcessLoadMeasurer& measurer, int numSamples, const Plugin& plugin);
    ~ScopedPerformanceMeasurer();
    juce::AudioProcessLoadMeasurer& measurer;
    int numSamples;
    const Plugin& plugin;
    double startMs;
  };

 private:
  void restartBypass();

  AudioPlayhead playhead;
  juce::String laneName;
  juce::String laneSuffix;
  // A refused latency is asked for at every block: one line a second.
  mutable mixloom::RateLimitedLogger latencyRefusals{1.0};
  mutable juce::AudioProcessLoadMeasurer loadMeasurer;
  juce::AudioBuffer<float> workingBuffer;
  juce::SharedResourcePointer<AudioPluginFormatManager> formatManager;
  SampleDelay bypassDelay;
  bool processingEnabled = false;
  bool wasProcessingEnabled = false;
  std::unique_ptr<juce::AudioPluginInstance> instance;
  std::unique_ptr<ParameterLayout> parameterLayout;
  PluginInstanceId instanceId = PluginInstanceId::null();
  std::unique_ptr<PluginWindow> window;
  std::optional<juce::Point<int>> windowPosition;
  PluginVisibility visibility = PluginVisibility::hidden;
  std::optional<juce::String> pendingLoadName;

  JUCE_DECLARE_WEAK_REFERENCEABLE(Plugin)
};
