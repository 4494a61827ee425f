/*
 * Runs one lane's audio, in place, through a fixed chain of processors. A block is cleaned of NaN
 * and infinity, compressed, sent through the transition stage, effect block, multi effects and
 * plugins, then through the production effects, and cleaned again. Plugin work goes through a
 * single pointer to either the local or the remote group, so processing, resets and plugin loads
 * reach the same one. The playhead history is fed at the start of a block and its delayed position
 * read after the plugins. Construction runs the same reset that clears the lane later.
 */
#include "Corvane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "LaneBlock.h"
#include "LogStatement.h"

namespace {

// One pass without a branch per sample for the usual block with nothing to
// clean: a float is NaN or infinite when its exponent bits are all ones. The
// loop runs on vectors (the default cost model at this level leaves it
// scalar, for its remainder loop).
[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] bool allFinite(const float* samples, int n) noexcept {
  std::uint32_t nonFinite = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, samples + i, sizeof bits);
    // Gathers a flag instead of leaving the loop early, which lets it run on vectors. 1.0f is
    // 0x3f800000 and leaves the flag alone; infinity, 0x7f800000, and a NaN such as 0x7fc00000
    // both fill the mask and set it.
    nonFinite |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return nonFinite == 0;
}

}  // namespace

// chooseGroup() tests remotePluginGroup and may return the address of pluginGroup. Members are
// built in declaration order, so both groups must be declared ahead of pluginGroupInUse.
Corvane::Corvane(int index, const std::optional<juce::File>& multiEffectFile, std::optional<int> port)
    : laneIndex(index),
      pluginHostPort(port),
      transitionEffectsLayout(LaneParameters::makeTransitionEffectsLayout()),
      transitionEffects(transitionEffectsLayout),
      effectBlockLayout(LaneParameters::makeEffectBlockLayout()),
      effectBlock(effectBlockLayout),
      pluginGroup(juce::String(index)),
      remotePluginGroup(port.has_value() ? std::make_unique<ClientConnection>(*port, juce::String(index)) : nullptr),
      pluginGroupInUse(chooseGroup()),
      multiEffects(multiEffectFile),
      productionEffectsLayout(LaneParameters::makeProductionEffectsLayout()),
      productionEffects(productionEffectsLayout),
      trackCompressorAmount(LaneParameters::makeTrackCompressorAmount()) {
  // A lane given no file logs nothing here, and a file that did not open does not stop
  // construction.
  if (multiEffectFile.has_value() && !multiEffects.isOpened())
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Failed to initialize multi effects " + getLaneDescription());
  resetProcessing();
  if (remotePluginGroup != nullptr) {
    if (remotePluginGroup->isReady())
      MIXLOOM_LOG(mixloom::LogLevel::INFO, "Connected to remote plugin group " + getLaneDescription());
    else
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Connection to remote plugin group failed " + getLaneDescription());
  } else {
    MIXLOOM_LOG(mixloom::LogLevel::INFO, "Using local plugin group");
  }
}

// A host that cannot be reached is reached later by the remote group
// itself; until then its operations fail, and nothing falls back to this
// process without the host application asking for a lane without a port.
IPluginGroup* Corvane::chooseGroup() {
  // The pointer is borrowed: the unique_ptr keeps ownership of the remote group.
  if (remotePluginGroup != nullptr) return remotePluginGroup.get();
  return &pluginGroup;
}

juce::String Corvane::getLaneDescription() const { return " (Lane " + juce::String(laneIndex) + ")"; }

float Corvane::levelOf(const juce::AudioBuffer<float>& buffer) {
  // gainToDecibels bottoms out at the same -100 dB, so a cleared or empty buffer reads like
  // measured silence. A peak of 0.5 gives about -6 dB.
  if (buffer.hasBeenCleared() || buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0) return -100.0f;
  return juce::Decibels::gainToDecibels(buffer.getMagnitude(0, buffer.getNumSamples()));
}

void Corvane::process(juce::AudioBuffer<float>& buffer) {
  const juce::AudioProcessLoadMeasurer::ScopedTimer timer(loadMeasurer);
  // Built once: a text made from a literal allocates, and the block must not.
  static const juce::String preProcessing("pre-processing"), postProcessing("post-processing");
  // Must come before the effects: a NaN that enters a recursive filter, such as the reverb's
  // combs, stays in its state and spoils later blocks too.
  removeInvalidAudioValues(buffer, preProcessing);
  playheadDelay.addPlayhead(playhead);

  setTrackCompressorAmount(trackCompressor1, trackCompressor2, trackCompressorAmount.getEffectiveValue());
  Compressor::processBoth(trackCompressor1, trackCompressor2, buffer);
  trackCompressorOutputGain = levelOf(buffer);

  transitionEffects.process(buffer);
  effectBlock.process(buffer);
  multiEffects.process(buffer, playheadDelay);
  pluginGroupInUse->process(buffer, playheadDelay);

  // Read only now because the multi effects and the plugin group were both handed playheadDelay;
  // the production effects get the position as those stages left it.
  const AudioPlayhead delayed = playheadDelay.getDelayed();
  productionEffects.process(buffer, &delayed);
  limiterOutputGain = levelOf(buffer);
  removeInvalidAudioValues(buffer, postProcessing);
}

void Corvane::resetProcessing() {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, "Reset processing");
  loadMeasurer.reset(LaneBlock::sampleRate, LaneBlock::maxSamples);
  // History and accumulated latency are cleared together, since an old latency would point into a
  // history that is gone.
  playheadDelay.history.clear();
  playheadDelay.accumulatedLatency = 0;
  trackCompressor1.reset();
  trackCompressor2.reset();
  transitionEffects.reset();
  effectBlock.reset();
  pluginGroupInUse->resetProcessing();
  multiEffects.resetProcessing();
  productionEffects.limiter.reset();
  limiterOutputGain = 0.0f;
  trackCompressorOutputGain = 0.0f;
}

void Corvane::removeInvalidAudioValues(juce::AudioBuffer<float>& buffer, const juce::String& stage) {
  if (buffer.getNumChannels() == 0) return;
  if (buffer.getNumSamples() == 0) {
    buffer.setNotClear();
    return;
  }
  bool foundNaN = false;
  bool foundInf = false;
  for (int channel = 0; channel < buffer.getNumChannels(); ++channel) {
    float* samples = buffer.getWritePointer(channel);
    // A clean channel costs one scan; only a channel holding a bad sample is walked again with a
    // branch per sample.
    if (allFinite(samples, buffer.getNumSamples())) continue;
    for (int i = 0; i < buffer.getNumSamples(); ++i) {
      // Only flags are set in the loop, so a call logs at most one NaN line and one inf line,
      // however many samples it zeroes.
      if (std::isnan(samples[i])) {
        samples[i] = 0.0f;
        foundNaN = true;
      } else if (std::isinf(samples[i])) {
        samples[i] = 0.0f;
        foundInf = true;
      }
    }
  }
  buffer.setNotClear();
  // Both lines name the cleaning step itself as their caller.
  if (foundNaN && mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, "removeInvalidAudioValues",
                                  "Encountered NaN values during " + stage + getLaneDescription());
  if (foundInf && mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, "removeInvalidAudioValues",
                                  "Encountered inf values during " + stage + getLaneDescription());
}

LoadPluginResult Corvane::loadPlugin(const juce::PluginDescription& description,
                                     const std::optional<PluginInstanceId>& instanceId) {
  return pluginGroupInUse->loadPlugin(description, instanceId);
}

std::optional<LoadPluginResult> Corvane::loadPluginAsync(const juce::PluginDescription& description,
                                                         const std::optional<PluginInstanceId>& instanceId,
                                                         std::function<void(LoadPluginResult)> callback) {
  return pluginGroupInUse->loadPluginAsync(description, instanceId, std::move(callback));
}

// The pointers lead into this lane's own layouts and are valid only while it lives. An unlisted
// type gives null, so callers must check.
const ParameterLayout* Corvane::getLayout(int processingType) const {
  switch (processingType) {
    case EffectBlock: return &effectBlockLayout;
    case ProductionEffects: return &productionEffectsLayout;
    case TransitionEffects: return &transitionEffectsLayout;
    default: return nullptr;
  }
}
