#pragma once
// One lane of the mix: the two track compressors, the transition delay, the
// effect block, the multi-effects, the plug-in group and the production
// limiter, with the lane's parameters, its playhead history and its load.
// Whether the plug-ins run in this process or in the plug-in host program is
// decided once, when the lane is built: a lane built with a plug-in host port
// uses the remote group even when the host cannot be reached then or later,
// so that a plug-in that brought the host down never runs in this process.
//
// Threads: the JavaScript thread, which is the framework's message thread;
// the lane takes no lock of its own.
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

#include "AudioPlayhead.h"
#include "AudioPlayheadDelay.h"
#include "ClientConnection.h"
#include "Compressor.h"
#include "EffectBlock.h"
#include "IPluginGroup.h"
#include "LaneParameters.h"
#include "Limiter.h"
#include "MultiEffects.h"
#include "Parameter.h"
#include "ParameterLayout.h"
#include "PluginGroup.h"
#include "PluginResult.h"
#include "TransitionEffects.h"

class Corvane {
 public:
  // Selects one of the lane's layouts; 1 selects none.
  enum ProcessingType { EffectBlock = 0, ProductionEffects = 2, TransitionEffects = 3 };

  Corvane(int laneIndex, const std::optional<juce::File>& multiEffectFile, std::optional<int> pluginHostPort);
  Corvane(const Corvane&) = delete;
  Corvane& operator=(const Corvane&) = delete;

  // One stereo block of 2048 samples at 44100 Hz, in place; `playhead` must
  // hold this block's playhead.
  void process(juce::AudioBuffer<float>& buffer);
  // Clears the processing state; parameter values, plug-ins and multi-effect
  // instances stay.
  void resetProcessing();
  // Replaces NaN and infinite samples by 0 and logs what it found.
  void removeInvalidAudioValues(juce::AudioBuffer<float>& buffer, const juce::String& stage);
  // " (Lane <index>)".
  juce::String getLaneDescription() const;

  LoadPluginResult loadPlugin(const juce::PluginDescription& description, const std::optional<PluginInstanceId>& instanceId);
  std::optional<LoadPluginResult> loadPluginAsync(const juce::PluginDescription& description,
                                                  const std::optional<PluginInstanceId>& instanceId,
                                                  std::function<void(LoadPluginResult)> callback);

  // The layout of a processing type, or null.
  const ParameterLayout* getLayout(int processingType) const;
  IPluginGroup& getPluginGroup() const { return *pluginGroupInUse; }
  // True once after the plug-in host that held this lane's plug-ins was lost.
  bool takePluginHostLoss() { return remotePluginGroup != nullptr && remotePluginGroup->takeLossReport(); }
  // 20 log10 of the block's peak over all channels, floored at -100.
  static float levelOf(const juce::AudioBuffer<float>& buffer);

  AudioPlayhead playhead;
  AudioPlayheadDelay playheadDelay;
  const int laneIndex;
  const std::optional<int> pluginHostPort;
  juce::AudioProcessLoadMeasurer loadMeasurer;
  Compressor trackCompressor1;
  Compressor trackCompressor2;
  ParameterLayout transitionEffectsLayout;
  ::TransitionEffects transitionEffects;
  ParameterLayout effectBlockLayout;
  ::EffectBlock effectBlock;
  PluginGroup pluginGroup;
  std::unique_ptr<ClientConnection> remotePluginGroup;
  IPluginGroup* const pluginGroupInUse;
  MultiEffects multiEffects;
  ParameterLayout productionEffectsLayout;
  ::ProductionEffects productionEffects;
  float limiterOutputGain = 0.0f;
  Parameter trackCompressorAmount;
  float trackCompressorOutputGain = 0.0f;

 private:
  IPluginGroup* chooseGroup();
};
