#pragma once
// A lane's multi-effect instances by id: the lane's MultiEffectModule with
// every instance named by a juce::Uuid. Ids are listed in the order of their
// bytes (that of their hexadecimal text); processing runs in creation order.
//
// Threads: the JavaScript thread, which is also the framework's message
// thread; no locks. Failures are logged and reported through the results.
#include <juce_core/juce_core.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "AudioPlayheadDelay.h"
#include "MultiEffectModule.h"

class MultiEffects {
 public:
  // One optional normalised value per slot: 0 to 7 the bundle's parameters,
  // 8 on (above 0) or off (0). An empty slot is left as it is.
  using Parameters = std::array<std::optional<float>, 9>;

  // Opens the bundle when a file is given (a bundle folder or shared object;
  // see MultiEffectModule::open); isOpened tells whether that succeeded.
  explicit MultiEffects(const std::optional<juce::File>& bundle);
  ~MultiEffects();
  MultiEffects(const MultiEffects&) = delete;
  MultiEffects& operator=(const MultiEffects&) = delete;

  bool isOpened() const { return opened; }

  // A new instance from the preset, switched off; its id (the given one, else
  // a fresh one), or none when the id is taken or no instance could be made.
  // An instance whose first preset is refused is kept.
  std::optional<juce::Uuid> loadInstance(const juce::MemoryBlock& preset,
                                         const std::optional<juce::Uuid>& id = std::nullopt);
  bool setPreset(const juce::Uuid& id, const juce::MemoryBlock& preset);
  // Sets the slots that hold a value, in slot order; slot 8 takes effect, with
  // its cross-fade, from the next block.
  bool setParameters(const juce::Uuid& id, const Parameters& parameters);
  bool removeInstance(const juce::Uuid& id);
  std::vector<juce::Uuid> getInstances() const;

  // Samples; see MultiEffectModule::getLatency.
  int getLatency() const;
  bool resetProcessing();
  // The lane's stereo block of 2048 samples, in place.
  void process(juce::AudioBuffer<float>& block, AudioPlayheadDelay& playheadDelay);
  void clear();

  MultiEffectModule& getModule() { return *module; }

 private:
  MultiEffectModule::Instance* find(const juce::Uuid& id) const;

  std::unique_ptr<MultiEffectModule> module;
  bool opened = false;
  std::map<juce::Uuid, MultiEffectModule::Instance*> instances;
};
