/*
 * Runs the effects of a whole mix: it keeps a map of lanes by index and forwards parameter,
 * plug-in and multi-effect calls to the lane they name. Calls that take a lane index create that
 * lane on first use, while the latency round, the hiding of windows and the load sum visit just
 * the lanes that exist. For audio, initializeProcessAudio measures the latencies and sizes the
 * delays, then processAudio runs one lane and delays its output to match the others. A separate
 * slot holds the Loopcloud plug-in with its own volume. Parameter changes from plug-ins travel
 * back through one shared callback, which carries the lane index.
 */
#include "CorvaneEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "LogStatement.h"
#include "MultiEffectSettings.h"
#include "PluginList.h"
#include "PluginScanDirectory.h"
#include "RemotePluginHostSetting.h"

namespace {

// Seconds and remainder are converted separately: 5234567 microseconds give 5 * 1000 + 234567 /
// 1000 = 5234 ms, with the fraction dropped. This is wall-clock time, so it can step backwards
// when the system clock is set.
juce::int64 nowMs() {
  // Whole milliseconds from the microsecond clock, as the window guard compares them.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return (micros / 1000000) * 1000 + (micros % 1000000) / 1000;
}

}  // namespace

CorvaneEngine::CorvaneEngine() : loopcloudPlugin(juce::String()) {
  // The slot starts silent: processLoopcloudAudio multiplies by 0 until setLoopcloudVolume or
  // reset() gives another volume.
  loopcloudVolume.reset(0);
  loopcloudVolume.setCurrentAndTargetValue(0.0f);
}

// The callback goes first, then the Loopcloud plug-in, the delays and last the
// lanes, so no lane reaches a half-destroyed engine.
CorvaneEngine::~CorvaneEngine() {
  parameterChangedCallback = nullptr;
  loopcloudPlugin.unload();
  latencyCompensator.reset();
  lanes.clear();
}

// The map owns each lane through a unique_ptr, so a returned reference survives the creation of
// further lanes and ends when reset() or the destructor clears the map. The host port is fixed in
// the lane at construction; a port set later reaches only lanes created after it.
Corvane& CorvaneEngine::getOrCreateCorvaneInstance(size_t laneIndex) {
  if (const auto it = lanes.find(laneIndex); it != lanes.end()) return *it->second;
  const juce::String index(static_cast<juce::uint64>(laneIndex));
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Creating corvane object for lane " + index);
  // A missing multi-effect file only causes a warning; the lane is still built and is handed the
  // path as it stands.
  if (multiEffectFile.getFullPathName().isEmpty() || !multiEffectFile.exists())
    MIXLOOM_LOG(mixloom::LogLevel::WARN, "Creating corvane object while multi effects are not yet correctly configured");

  auto& lane = *lanes
                    .emplace(laneIndex, std::make_unique<Corvane>(static_cast<int>(laneIndex),
                                                                  std::optional<juce::File>(multiEffectFile),
                                                                  remotePluginHostPort))
                    .first->second;
  // The lambda captures the engine and the lane index and reads parameterChangedCallback when a
  // change arrives. A callback set or replaced later therefore also serves lanes that already
  // exist, and without one the change is dropped.
  lane.pluginGroupInUse->onParameterChanged = [this, laneIndex](const PluginInstanceId& id, const Parameter& parameter) {
    // The callback member is read without a lock, so a change reported from another thread is
    // logged and dropped, not passed on.
    if (!juce::MessageManager::existsAndIsCurrentThread()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR,
                  "instance.getPluginGroup().onPluginParameterChanged called from background thread");
      return;
    }
    if (parameterChangedCallback) parameterChangedCallback(laneIndex, id, parameter);
  };
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "Created corvane object for lane " + index);
  return lane;
}

// Call this before the lanes of a round are processed. With lane 0 at 1023 samples, lane 1 at 500
// and master lane 2 at 200, the result is {1023, 200}: lane 0 is delayed by 0, lane 1 by 523 and
// the master not at all. A lane first created after this call has no delay until the next round.
LatencyPair CorvaneEngine::initializeProcessAudio(int masterChannelIndex) {
  std::map<size_t, std::int32_t> round;
  std::int32_t masterLatency = 0;
  for (const auto& [index, lane] : lanes) {
    const auto& limiter = lane->productionEffects.limiter;
    // The limiter adds its 1023 samples only while it is enabled and its wet share is at least
    // 0.001 in size. Switching or fading it can thus change the total and resize the delays in the
    // next round.
    const bool limiterRuns = limiter.isEnabled() && std::abs(limiter.getBypassWet()) >= 0.001f;
    // Summed wide, then bounded: a lane claiming more would delay every other
    // lane by its claim and size their delay lines by it.
    const std::int64_t claimed = static_cast<std::int64_t>(lane->multiEffects.getLatency()) +
                                 lane->pluginGroupInUse->getLatency() + (limiterRuns ? 1023 : 0);
    // The lane name is passed as a lambda, so the string is built only if acceptedLatency asks for
    // it.
    const std::int32_t latency = mixloom::plugin::acceptedLatency(
        static_cast<double>(claimed), latencyRefusals, [&] { return "lane " + juce::String(static_cast<juce::uint64>(index)); });
    // The master is kept out of the round, so its latency neither raises the total nor earns it a
    // delay. If no lane has the master index, every lane joins the round and masterLatency stays
    // 0.
    if (static_cast<std::int64_t>(index) == static_cast<std::int64_t>(masterChannelIndex))
      masterLatency = latency;
    else
      round[index] = latency;
  }
  // This runs for an empty round too, which removes rings left from earlier rounds and returns the
  // total to 0.
  latencyCompensator.initializeProcessBlock(round);
  return {latencyCompensator.totalLatency, masterLatency};
}

// Works in place on the buffer and returns the readings that belong to this block.
ProcessingGains CorvaneEngine::processAudio(size_t laneIndex, juce::AudioBuffer<float>& buffer,
                                            const AudioPlayhead& playhead) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  // The lane reads its playhead member while processing, so it must be set before process().
  lane.playhead = playhead;
  lane.process(buffer);
  // The delay comes after the lane's effects, because it makes up for the latency they have just
  // added.
  latencyCompensator.processLane(laneIndex, buffer);

  ProcessingGains gains;
  // The two reductions are linear factors, so multiplying them adds their decibels: 0.5 * 0.5 =
  // 0.25 gives about -12 dB. A product of 0 has no finite logarithm and reads as -100, which is
  // also the floor for very small products.
  const float product = lane.trackCompressor1.getGainReduction() * lane.trackCompressor2.getGainReduction();
  gains.trackCompressorReductionGain = product > 0.0f ? std::max(-100.0f, 20.0f * std::log10(product)) : -100.0f;
  gains.trackCompressorOutputGain = lane.trackCompressorOutputGain;
  gains.limiterOutputGain = lane.limiterOutputGain;
  gains.limiterReductionGain = lane.productionEffects.limiter.lookAhead.getNextReductionDb();
  // Reading the loss also clears it, so a second reader would take the report away from the caller
  // of processAudio.
  gains.pluginHostLost = lane.takePluginHostLoss();
  return gains;
}

void CorvaneEngine::resetProcessing(size_t laneIndex) {
  getOrCreateCorvaneInstance(laneIndex).resetProcessing();
  // The check keeps the log entry to lanes that really have a ring; the master or a lane not yet
  // in a round has none.
  if (latencyCompensator.hasDelay(laneIndex)) {
    if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::INFO))
      mixloom::Logger::logger->Logs(mixloom::LogLevel::INFO, "resetProcessing",
                                    "Cleared latency compensator delay buffer for lane " +
                                        juce::String(static_cast<juce::uint64>(laneIndex)));
    latencyCompensator.clearDelayBuffers(laneIndex);
  }
}

// Every lane goes, with its plug-ins and parameters, so references and layout pointers obtained
// earlier become invalid. The parameter callback stays and serves lanes created afterwards. The
// Loopcloud volume becomes 1 here, whereas a new engine starts at 0.
void CorvaneEngine::reset() {
  loopcloudVolume.reset(44);
  // Setting current and target together leaves no ramp to run, so the 44 steps have no effect on
  // this value.
  loopcloudVolume.setCurrentAndTargetValue(1.0f);
  loopcloudPlugin.unload();
  lanes.clear();
  latencyCompensator.reset();
}

void CorvaneEngine::setParameterChangedCallback(ParameterChangedCallback callback) {
  parameterChangedCallback = std::move(callback);
}

// The layout belongs to the lane, so the pointer must not be kept across reset(). It is null for a
// type without a layout, such as 1.
const ParameterLayout* CorvaneEngine::getParameterLayout(size_t laneIndex, int processingType) {
  return getOrCreateCorvaneInstance(laneIndex).getLayout(processingType);
}

// The first match wins, in the order compressor amount, transition effects, effect block,
// production effects. An id used twice would reach only the earlier parameter.
Parameter* CorvaneEngine::findOwnParameter(Corvane& lane, const juce::String& id) const {
  if (id == lane.trackCompressorAmount.id) return &lane.trackCompressorAmount;
  for (ParameterLayout* layout : {&lane.transitionEffectsLayout, &lane.effectBlockLayout, &lane.productionEffectsLayout})
    if (Parameter* parameter = layout->getParameterById(id)) return parameter;
  return nullptr;
}

// Changes are applied in list order, so the later of two entries for one parameter wins. An entry
// that is refused or unknown is logged and skipped, and the rest still apply.
void CorvaneEngine::setParameters(size_t laneIndex, const std::vector<ParameterChange>& changes) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  for (const ParameterChange& change : changes) {
    // NaN passes every clamp and reaches the units (a delay read far outside
    // its line, a plug-in parameter read as its top): the value held stays.
    if (!std::isfinite(change.value)) {
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, "setParameter",
                                      "Refused non-finite value for " + change.parameter + lane.getLaneDescription());
      continue;
    }
    // Plug-in values go to the group unclamped; the limits below cover the lane's own parameters
    // only.
    if (!change.pluginId.isNull()) {
      lane.pluginGroupInUse->setParameter(change.pluginId, change.parameter, change.value);
      continue;
    }
    if (Parameter* parameter = findOwnParameter(lane, change.parameter)) {
      // With limits 0 and 1, a value of 1.5 is stored as 1 and -0.2 as 0.
      parameter->value = juce::jlimit(parameter->min, parameter->max, change.value);
      continue;
    }
    if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
      mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, "setParameter",
                                    "Failed to set parameter for " + change.parameter + lane.getLaneDescription());
  }
}

float CorvaneEngine::getParameterValue(size_t laneIndex, const PluginInstanceId& pluginId, const juce::String& text) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  if (!pluginId.isNull()) return lane.pluginGroupInUse->getParameterValue(pluginId, text);
  if (const Parameter* parameter = findOwnParameter(lane, text)) return parameter->getEffectiveValue();
  if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, "getParameterValue",
                                  "Failed to get parameter value for " + text + lane.getLaneDescription());
  // An unknown id reads as 0, just like a parameter standing at 0; the log entry tells them apart.
  return 0.0f;
}

// The id goes straight to the plug-in group; unlike getParameterValue, a null id does not lead to
// the lane's own parameters.
juce::String CorvaneEngine::getPluginParameterValueAsText(size_t laneIndex, const PluginInstanceId& pluginId,
                                                          const juce::String& parameter) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->getParameterValueAsText(pluginId, parameter);
}

LoadPluginResult CorvaneEngine::loadPlugin(size_t laneIndex, const juce::PluginDescription& description,
                                           const std::optional<juce::Uuid>& instanceId) {
  return getOrCreateCorvaneInstance(laneIndex).loadPlugin(description, instanceId);
}

std::optional<LoadPluginResult> CorvaneEngine::loadPluginAsync(size_t laneIndex,
                                                               const juce::PluginDescription& description,
                                                               const std::optional<juce::Uuid>& instanceId,
                                                               std::function<void(LoadPluginResult)> callback) {
  return getOrCreateCorvaneInstance(laneIndex).loadPluginAsync(description, instanceId, std::move(callback));
}

PluginResult CorvaneEngine::removePlugin(size_t laneIndex, const PluginInstanceId& pluginId) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->removePlugin(pluginId);
}

PluginVisibilityResult CorvaneEngine::getPluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->getPluginGuiVisibility(pluginId);
}

PluginResult CorvaneEngine::enablePluginProcessing(size_t laneIndex, const PluginInstanceId& pluginId, bool enabled) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->setPluginProcessingEnabled(pluginId, enabled);
}

PluginResult CorvaneEngine::setPluginState(size_t laneIndex, const PluginInstanceId& pluginId,
                                           const juce::MemoryBlock& state) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->setState(pluginId, state);
}

GetPluginStateResult CorvaneEngine::getPluginState(size_t laneIndex, const PluginInstanceId& pluginId) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->getState(pluginId);
}

std::map<juce::Uuid, float> CorvaneEngine::getProcessingPerformancePerPlugin(size_t laneIndex) {
  return getOrCreateCorvaneInstance(laneIndex).pluginGroupInUse->getProcessCpuPerformancePerPlugin();
}

// This only logs and never holds an operation back. With the last stamp at 5000, a call at 5000 is
// reported and one at 5001 is not; a clock set backwards is reported too.
void CorvaneEngine::beginWindowOperation(const char* operation) {
  if (nowMs() <= lastVisibilityChangeMs && mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::INFO))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::INFO, operation, "Rapid visibility changes detected!!");
  lastVisibilityChangeMs = nowMs();
}

// Without an exception every existing lane is hidden. No lane is created here.
void CorvaneEngine::hideWindowsOfLanesOtherThan(std::optional<size_t> except) {
  for (const auto& [index, lane] : lanes)
    if (!except.has_value() || index != *except)
      lane->pluginGroupInUse->setPluginGuiVisibility(juce::Uuid::null(), PluginVisibility::hiddenByHideAll);
}

// The other lanes are hidden first and whatever the requested visibility is, so even a request to
// hide a window closes those of the other lanes.
PluginResult CorvaneEngine::setPluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId,
                                                   PluginVisibility visibility) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  beginWindowOperation("CorvaneEngine::setPluginGuiVisibility");
  hideWindowsOfLanesOtherThan(laneIndex);
  return lane.pluginGroupInUse->setPluginGuiVisibility(pluginId, visibility);
}

// The other lanes' windows close even when the toggle ends up hiding this one.
PluginVisibilityResult CorvaneEngine::togglePluginGuiVisibility(size_t laneIndex, const PluginInstanceId& pluginId) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  beginWindowOperation("CorvaneEngine::togglePluginGuiVisibility");
  hideWindowsOfLanesOtherThan(laneIndex);
  return lane.pluginGroupInUse->togglePluginGuiVisibility(pluginId);
}

void CorvaneEngine::restorePluginGuiVisibility(size_t laneIndex) {
  Corvane& lane = getOrCreateCorvaneInstance(laneIndex);
  beginWindowOperation("CorvaneEngine::restorePluginGuiVisibility");
  hideWindowsOfLanesOtherThan(laneIndex);
  lane.pluginGroupInUse->restorePluginGuiVisibility();
}

void CorvaneEngine::hideAllPluginGuis() {
  beginWindowOperation("CorvaneEngine::hideAllPluginGuis");
  hideWindowsOfLanesOtherThan(std::nullopt);
}

std::optional<juce::Uuid> CorvaneEngine::loadMultiEffect(size_t laneIndex, const juce::MemoryBlock& preset,
                                                         const std::optional<juce::Uuid>& instanceId) {
  return getOrCreateCorvaneInstance(laneIndex).multiEffects.loadInstance(preset, instanceId);
}

bool CorvaneEngine::removeMultiEffect(size_t laneIndex, const juce::Uuid& instanceId) {
  return getOrCreateCorvaneInstance(laneIndex).multiEffects.removeInstance(instanceId);
}

bool CorvaneEngine::setMultiEffectParameters(size_t laneIndex, const juce::Uuid& instanceId,
                                             const MultiEffects::Parameters& parameters) {
  // A slot without a finite value is left as it was, like an empty one.
  MultiEffects::Parameters finite = parameters;
  // Only the bad slot is emptied: {0.5, NaN} becomes {0.5, empty}, and the 0.5 is still applied.
  for (auto& slot : finite)
    if (slot.has_value() && !std::isfinite(*slot)) slot.reset();
  return getOrCreateCorvaneInstance(laneIndex).multiEffects.setParameters(instanceId, finite);
}

bool CorvaneEngine::setMultiEffectPreset(size_t laneIndex, const juce::Uuid& instanceId,
                                         const juce::MemoryBlock& preset) {
  return getOrCreateCorvaneInstance(laneIndex).multiEffects.setPreset(instanceId, preset);
}

std::vector<juce::Uuid> CorvaneEngine::getMultiEffectInstances(size_t laneIndex) {
  return getOrCreateCorvaneInstance(laneIndex).multiEffects.getInstances();
}

// Safe to repeat: a plug-in already loaded keeps its instance, and the call just enables its
// processing and shows its window again. Otherwise it is looked up, scanned if necessary and
// loaded, and a failure at any of these steps returns before the window is touched.
LoadPluginResult CorvaneEngine::openLoopcloud() {
  PluginList pluginList(getPluginScanDir());
  LoadPluginResult result;
  if (loopcloudPlugin.getInstance() != nullptr) {
    result.pluginId = loopcloudPlugin.getInstanceId();
  } else {
    const juce::StringArray formats{"VST3", "AudioUnit"};
    auto found = pluginList.findPluginWithName("Loopcloud", formats, nullptr);
    if (!found.has_value()) {
      // The first lookup uses the list as it stands; only when that fails is the list refreshed,
      // saved and searched once more.
      pluginList.listPluginsWithoutOpening({});
      pluginList.savePluginList();
      found = pluginList.findPluginWithName("Loopcloud", formats, nullptr);
    }
    if (!found.has_value()) {
      result.error("Loopcloud plugin not found", {});
      return result;
    }
    if (!pluginList.scanSinglePluginIfNecessary(*found, "VST3")) {
      result.error("Failed to scan Loopcloud plugin", {});
      return result;
    }
    result = loopcloudPlugin.loadPlugin(*found, std::nullopt);
    // A result without a plug-in id means the load failed, and its own error goes back to the
    // caller.
    if (!result.pluginId.has_value()) return result;
  }
  loopcloudPlugin.enableProcessing(true);
  loopcloudPlugin.setGuiVisibility(PluginVisibility::shown);
  return result;
}

// The volume applies in full from the next block and has no upper or lower limit here, so 2
// doubles the signal. A NaN let through would spoil every sample it multiplies.
void CorvaneEngine::setLoopcloudVolume(float volume) {
  if (!std::isfinite(volume)) return;  // the volume held stays
  loopcloudVolume.reset(0);
  loopcloudVolume.setCurrentAndTargetValue(volume);
}

// The plug-in fills the buffer first and the volume is applied to its output. A buffer still
// marked as cleared holds only zeros and needs no gain. The target value is used directly, so a
// volume change takes effect as a step between blocks.
void CorvaneEngine::processLoopcloudAudio(juce::AudioBuffer<float>& buffer, const AudioPlayhead& playhead) {
  loopcloudPlugin.process(buffer, playhead);
  if (!buffer.hasBeenCleared())
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
      buffer.applyGain(channel, 0, buffer.getNumSamples(), loopcloudVolume.getTargetValue());
}

// This is a sum, not an average: lanes at 0.3 and 0.25 with Loopcloud at 0.05 give 60, and several
// busy lanes can exceed 100. Each load is bounded to 0..1 first, so one overrunning lane adds at
// most 100.
float CorvaneEngine::getProcessingPerformance() const {
  double total = 0.0;
  for (const auto& [index, lane] : lanes) total += juce::jlimit(0.0, 1.0, lane->loadMeasurer.getLoadAsProportion()) * 100.0;
  total += juce::jlimit(0.0, 1.0, loopcloudPlugin.getLoadAsProportion()) * 100.0;
  return static_cast<float>(total);
}
