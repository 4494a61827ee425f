/*
 * Keeps a lane's plug-in slots filled to numSlots and routes each request to the slot it concerns.
 * Loads go through findPluginForLoadPlugin, which either answers at once or names a free slot that
 * then does the loading; most other calls look the slot up by instance id and turn a miss into
 * errorNotFound. Audio runs through the slots in vector order, so that order is also the signal
 * chain and the order in which latency adds up. The vector never stays short: removal refills it
 * before returning, so the other methods can count on empty slots being real Plugin objects.
 */
#include "PluginGroup.h"

#include "ApproximatelyEqual.h"
#include "LogStatement.h"
#include "PluginCoreTexts.h"

using mixloom::LogLevel;

// laneSuffix is built once as the tail of the log lines and stays empty for a lane without a name.
// Slots are created last, because each one takes laneName.
PluginGroup::PluginGroup(const juce::String& lane)
    : laneName(lane), laneSuffix(lane.isEmpty() ? juce::String() : mixloom::plugin::texts::forLane + lane + ")") {
  ensurePluginSlotsAvailable();
}

// Slots go from last to first, an order that destroying the vector by itself would not promise.
// The group's other members are still alive while this runs.
PluginGroup::~PluginGroup() {
  while (!plugins.empty()) plugins.pop_back();
}

void PluginGroup::closeWindows() {
  for (const auto& plugin : plugins) plugin->destroyWindow();
}

// Tops the vector up at its end, so existing slots keep their places. Both the constructor and
// removePlugin rely on it.
void PluginGroup::ensurePluginSlotsAvailable() {
  while (plugins.size() < numSlots) {
    auto plugin = std::make_unique<Plugin>(laneName);
    // The callback looks up the group's onParameterChanged at each change, so the owner may set or
    // replace it after the slots exist. It captures the group's address, which is sound as long as
    // the slots die with the group.
    plugin->onParameterChanged = [this](const PluginInstanceId& id, const Parameter& parameter) {
      if (onParameterChanged) onParameterChanged(id, parameter);
    };
    plugins.push_back(std::move(plugin));
  }
}

// Returns the first slot with this id. Empty slots carry the null id, so methods that give null a
// meaning of their own test for it before they search.
Plugin* PluginGroup::find(const PluginInstanceId& id) const {
  for (const auto& plugin : plugins)
    if (plugin->getInstanceId() == id) return plugin.get();
  return nullptr;
}

// Exactly one half of the pair is filled. An answer with a null slot ends the request, either as
// success because this very instance is already loaded or as an error; no answer means the
// returned slot is free to load into.
std::pair<std::optional<LoadPluginResult>, Plugin*> PluginGroup::findPluginForLoadPlugin(
    const std::optional<PluginInstanceId>& instanceId, const juce::PluginDescription& description) const {
  LoadPluginResult answer;
  if (instanceId.has_value()) {
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::checkingInstanceId + instanceId->toDashedString() + laneSuffix);
    if (!plugins.empty()) {
      for (const auto& plugin : plugins) {
        // Only a finished instance counts as already loaded. A slot without one falls through to
        // the name check below.
        if (plugin->getInstance() != nullptr && plugin->getInstanceId() == *instanceId) {
          MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::pluginFoundForId + plugin->getReadablePluginString() + laneSuffix);
          answer.pluginId = *instanceId;
          return {answer, nullptr};
        }
      }
    }
  }
  // All slots are checked for the name before one is chosen, so a free slot near the front cannot
  // hide a plug-in of the same name behind it. A pending load counts too: while "Echo" is still
  // loading in slot 1, a second request for "Echo" gets the error instead of slot 2.
  if (!plugins.empty()) {
    for (const auto& plugin : plugins) {
      const auto hosted = plugin->getPluginDescription();
      const bool sameHosted = hosted.has_value() && hosted->name == description.name;
      const bool samePending = plugin->getPendingLoadName() == description.name;
      if (sameHosted || samePending) {
        answer.error(mixloom::plugin::texts::sameName, laneName);
        return {answer, nullptr};
      }
    }
    for (const auto& plugin : plugins) {
      if (plugin->getInstance() != nullptr || plugin->getPendingLoadName().has_value()) continue;
      // An id left in an empty slot is only logged; the slot is handed out all the same.
      if (!plugin->getInstanceId().isNull()) MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::idWithoutPlugin + laneSuffix);
      return {std::nullopt, plugin.get()};
    }
  }
  // Reached when every slot holds an instance or a pending load.
  answer.error(mixloom::plugin::texts::noFreeSlots, laneName);
  return {answer, nullptr};
}

LoadPluginResult PluginGroup::loadPlugin(const juce::PluginDescription& description,
                                         const std::optional<PluginInstanceId>& instanceId) {
  auto [answer, slot] = findPluginForLoadPlugin(instanceId, description);
  if (answer.has_value()) return *answer;
  return slot->loadPlugin(description, instanceId);
}

// When the search already has an answer it is returned directly and the callback is dropped
// uncalled, so a caller must look at the return value as well.
std::optional<LoadPluginResult> PluginGroup::loadPluginAsync(const juce::PluginDescription& description,
                                                             const std::optional<PluginInstanceId>& instanceId,
                                                             std::function<void(LoadPluginResult)> callback) {
  auto [answer, slot] = findPluginForLoadPlugin(instanceId, description);
  if (answer.has_value()) return answer;
  return slot->loadPluginAsync(description, instanceId, std::move(callback));
}

PluginResult PluginGroup::removePlugin(const PluginInstanceId& id) {
  PluginResult result;
  for (auto it = plugins.begin(); it != plugins.end(); ++it) {
    if ((*it)->getInstanceId() != id) continue;
    // Read before the erase, which destroys the plug-in that the text describes.
    const auto readable = (*it)->getReadablePluginString();
    // The erase invalidates the iterator, so the loop has to end with this match. With slots A, B,
    // C and one empty, removing B leaves A, C and the empty slot, and the refill adds a new one at
    // the end.
    plugins.erase(it);
    ensurePluginSlotsAvailable();
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::pluginRemoved + readable + laneSuffix);
    result.pluginId = id;
    return result;
  }
  return result.errorNotFound(id, laneName);
}

PluginResult PluginGroup::setPluginGuiVisibility(const PluginInstanceId& id, PluginVisibility visibility) {
  PluginResult result;
  // The null id hides every window whatever `visibility` says, and what the single slots answer is
  // not passed on.
  if (id.isNull()) {
    for (const auto& plugin : plugins) plugin->setGuiVisibility(PluginVisibility::hiddenByHideAll);
    result.pluginId = id;
    return result;
  }
  if (auto* plugin = find(id)) return plugin->setGuiVisibility(visibility);
  return result.errorNotFound(id, laneName);
}

PluginVisibilityResult PluginGroup::getPluginGuiVisibility(const PluginInstanceId& id) const {
  PluginVisibilityResult result;
  if (id.isNull()) {
    result.error(mixloom::plugin::texts::visibilityNullId, laneName);
    return result;
  }
  if (auto* plugin = find(id)) return plugin->getGuiVisibility();
  result.errorNotFound(id, laneName);
  return result;
}

PluginVisibilityResult PluginGroup::togglePluginGuiVisibility(const PluginInstanceId& id) {
  PluginVisibilityResult result;
  if (id.isNull()) {
    result.error(mixloom::plugin::texts::visibilityNullId, laneName);
    return result;
  }
  auto* plugin = find(id);
  if (plugin == nullptr) {
    result.errorNotFound(id, laneName);
    return result;
  }
  const auto current = plugin->getGuiVisibility();
  if (current.errorMessage.isNotEmpty()) return current;
  // Any state other than shown turns into shown, including hiddenByHideAll and numbers outside the
  // enum.
  const auto next = current.visibility != PluginVisibility::shown ? PluginVisibility::shown : PluginVisibility::hidden;
  const auto set = plugin->setGuiVisibility(next);
  // The setter returns the plain PluginResult, so its fields are copied into the wider record.
  // `visibility` holds the state asked for, also when errorMessage is set.
  result.pluginId = set.pluginId;
  result.errorMessage = set.errorMessage;
  result.visibility = next;
  return result;
}

// Reopens just the windows that hide-all closed. One that was hidden before keeps its plain hidden
// state, because hiding skips slots without a window.
void PluginGroup::restorePluginGuiVisibility() {
  for (const auto& plugin : plugins)
    if (plugin->getStoredVisibility() == PluginVisibility::hiddenByHideAll)
      plugin->setGuiVisibility(PluginVisibility::shown);
}

PluginResult PluginGroup::setPluginProcessingEnabled(const PluginInstanceId& id, bool enabled) {
  PluginResult result;
  auto* plugin = find(id);
  if (plugin == nullptr) return result.errorNotFound(id, laneName);
  plugin->enableProcessing(enabled);
  result.pluginId = id;
  return result;
}

// A non-null parameter implies a non-null plug-in, so callers test only the parameter. `caller`
// puts the public operation's name on the log line, and the level is checked first so that no text
// is built for a line nobody will see.
std::pair<Plugin*, Parameter*> PluginGroup::findParameter(const PluginInstanceId& id, const juce::String& parameterId,
                                                          const char* caller) const {
  auto* plugin = find(id);
  auto& logger = *mixloom::Logger::logger;
  if (plugin == nullptr) {
    if (logger.ShouldLogForLevel(LogLevel::ERROR))
      logger.Logs(LogLevel::ERROR, caller,
                  mixloom::plugin::texts::cannotFindPlugin + id.toDashedString() + mixloom::plugin::texts::forParameter + parameterId +
                      laneSuffix);
    return {nullptr, nullptr};
  }
  auto* parameter = plugin->getParameterForParameterId(parameterId);
  if (parameter == nullptr && logger.ShouldLogForLevel(LogLevel::ERROR))
    logger.Logs(LogLevel::ERROR, caller,
                mixloom::plugin::texts::noSuchParameter + juce::String("\"") + parameterId + "\" (" +
                    plugin->getReadablePluginString() + ")" + plugin->getLaneSuffix());
  return {plugin, parameter};
}

void PluginGroup::setParameter(const PluginInstanceId& id, const juce::String& parameterId, float value) {
  auto [plugin, parameter] = findParameter(id, parameterId, "setParameter");
  if (parameter == nullptr) return;
  // Clamped to the parameter's own range: with 0 to 1, a value of 1.5 becomes 1 and -0.2 becomes
  // 0.
  const float clamped = juce::jmax(parameter->min, juce::jmin(parameter->max, value));
  parameter->value = clamped;
  // The processor is left alone when it already holds nearly this value, and a parameter without a
  // processor counterpart keeps the value only in its record.
  if (parameter->processorParameter != nullptr &&
      !mixloom::approximatelyEqual(parameter->processorParameter->getValue(), clamped))
    parameter->processorParameter->setValue(clamped);
}

juce::String PluginGroup::getParameterValueAsText(const PluginInstanceId& id, const juce::String& parameterId) const {
  auto [plugin, parameter] = findParameter(id, parameterId, "getParameterValueAsText");
  if (parameter == nullptr) return {};
  return plugin->getParameterValueAsText(parameterId);
}

float PluginGroup::getParameterValue(const PluginInstanceId& id, const juce::String& parameterId) const {
  auto [plugin, parameter] = findParameter(id, parameterId, "getParameterValue");
  if (parameter == nullptr) return 0.0f;
  return plugin->getParameterValue(parameterId);
}

GetPluginStateResult PluginGroup::getState(const PluginInstanceId& id) const {
  if (auto* plugin = find(id)) return plugin->getState();
  GetPluginStateResult result;
  result.errorNotFound(id, laneName);
  return result;
}

PluginResult PluginGroup::setState(const PluginInstanceId& id, const juce::MemoryBlock& data) {
  if (auto* plugin = find(id)) return plugin->setState(data);
  PluginResult result;
  return result.errorNotFound(id, laneName);
}

// Slots without an instance are left out; sharing the null id, they would otherwise collapse into
// one meaningless entry.
std::map<PluginInstanceId, float> PluginGroup::getProcessCpuPerformancePerPlugin() const {
  std::map<PluginInstanceId, float> loads;
  for (const auto& plugin : plugins)
    if (plugin->getInstance() != nullptr) loads[plugin->getInstanceId()] = plugin->getLoadAsPercentage();
  return loads;
}

void PluginGroup::resetProcessing() {
  for (const auto& plugin : plugins) plugin->prepareToPlay();
}

int PluginGroup::getLatency() const {
  // Each plug-in's claim is bounded, four of them together may still pass the bound.
  std::int64_t latency = 0;
  // Summed in 64 bits so the total cannot overflow before acceptedLatency judges it.
  for (const auto& plugin : plugins) latency += plugin->getLatencySamples();
  return mixloom::plugin::acceptedLatency(static_cast<double>(latency), latencyRefusals,
                                          [&] { return mixloom::plugin::texts::pluginsOfLane + laneName; });
}

void PluginGroup::process(juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& playheadDelay) {
  for (const auto& plugin : plugins) {
    // Each slot gets the playhead before its own latency is added. With latencies 64 and 128, the
    // first slot runs with nothing accumulated, the second after 64, the third after 64 and 128.
    plugin->process(buffer, playheadDelay.getDelayed());
    playheadDelay.accumulateLatency(plugin->getLatencySamples());
  }
}
