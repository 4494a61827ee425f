/*
 * Maps ids to the instances of one module and turns calls by id into calls on the instance. The
 * module owns the instances while the map holds plain pointers to them, so the two must change
 * together: an entry is added after createInstance succeeds and erased after the module has
 * removed its instance. Audio goes straight through to the module, and a processing failure ends
 * here as a log line.
 */
#include "MultiEffects.h"

#include "LogStatement.h"
#include "MultiEffectLogging.h"
#include "MultiEffectTexts.h"

namespace texts = corvane::multieffect::texts;

MultiEffects::MultiEffects(const std::optional<juce::File>& bundle) : module(std::make_unique<MultiEffectModule>()) {
  if (bundle) opened = module->open(*bundle);
}

MultiEffects::~MultiEffects() {
  // The map's pointers go before the module that owns their targets.
  instances.clear();
  module.reset();
}

MultiEffectModule::Instance* MultiEffects::find(const juce::Uuid& id) const {
  const auto found = instances.find(id);
  return found == instances.end() ? nullptr : found->second;
}

std::optional<juce::Uuid> MultiEffects::loadInstance(const juce::MemoryBlock& preset,
                                                     const std::optional<juce::Uuid>& id) {
  if (id && instances.count(*id) != 0) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::idTaken + id->toDashedString());
    return std::nullopt;
  }
  // A default-constructed juce::Uuid is a fresh random id, not a null one.
  const juce::Uuid key = id ? *id : juce::Uuid();
  MultiEffectModule::Instance* instance = module->createInstance();
  if (instance == nullptr) return std::nullopt;
  instances.emplace(key, instance);

  // A rejected preset is logged but does not undo the creation; the id is still returned.
  if (!setPreset(key, preset))
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::initialPresetFailed + key.toDashedString());
  // A new instance already has enabled false; sending 0 also puts the controller's bypass at 1, so
  // that both agree.
  Parameters off;
  off[MultiEffectModule::enableSlot] = 0.0f;
  setParameters(key, off);
  return key;
}

bool MultiEffects::setPreset(const juce::Uuid& id, const juce::MemoryBlock& preset) {
  MultiEffectModule::Instance* instance = find(id);
  if (instance == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::setPresetUnknown + id.toDashedString() + texts::doesNotExist);
    return false;
  }
  if (!module->loadPreset(instance, preset)) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetFailed + id.toDashedString());
    return false;
  }
  return true;
}

bool MultiEffects::setParameters(const juce::Uuid& id, const Parameters& parameters) {
  MultiEffectModule::Instance* instance = find(id);
  if (instance == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::setParametersUnknown + id.toDashedString() + texts::doesNotExist);
    return false;
  }
  // Empty slots are left as they are. Slot 8 comes after 0 to 7, so an instance gets its new
  // values before it is switched.
  for (int slot = 0; slot < static_cast<int>(parameters.size()); ++slot) {
    if (parameters[static_cast<std::size_t>(slot)])
      module->setParameter(instance, slot, *parameters[static_cast<std::size_t>(slot)]);
  }
  return true;
}

bool MultiEffects::removeInstance(const juce::Uuid& id) {
  const auto found = instances.find(id);
  if (found == instances.end()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::removeUnknown + id.toDashedString() + texts::doesNotExist);
    return false;
  }
  if (!module->removeInstance(found->second)) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::removeFailed + id.toDashedString());
    return false;
  }
  instances.erase(found);
  return true;
}

std::vector<juce::Uuid> MultiEffects::getInstances() const {
  std::vector<juce::Uuid> ids;
  ids.reserve(instances.size());
  // The ids come in the map's order, which need not be the processing order kept by the module.
  for (const auto& entry : instances) ids.push_back(entry.first);
  return ids;
}

int MultiEffects::getLatency() const { return module->getLatency(); }

bool MultiEffects::resetProcessing() { return module->resetProcessing(); }

void MultiEffects::process(juce::AudioBuffer<float>& block, AudioPlayheadDelay& playheadDelay) {
  if (!module->process(block, playheadDelay)) {
    multieffectlog::logAs(mixloom::LogLevel::ERROR, texts::processCaller, texts::groupProcessFailed);
  }
}

void MultiEffects::clear() {
  module->removeAllInstances();
  instances.clear();
}
