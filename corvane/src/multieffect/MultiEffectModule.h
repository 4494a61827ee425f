#pragma once
// A lane's multi-effect instances: presets of the multi-effect plug-in of a
// VST3 bundle that is opened once per process, run in series on the lane's
// stereo block of 2048 samples at 44100 Hz. Around every instance the module
// keeps a dry path delayed by the instance's latency and cross-fades between
// dry and wet over 220 samples when the instance is switched on or off.
//
// Parameter slots 0 to 7 are the bundle's parameters 62 to 69; slot 8 is the
// on/off switch (on above 0), sent to the bundle's bypass, parameter 427, as
// 1 - value. Values are normalised 0..1.
//
// Threads: the JavaScript thread, which is also the framework's message
// thread; nothing here locks. Failures are logged and reported through the
// results; nothing throws.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <memory>
#include <vector>

#include "AudioPlayheadDelay.h"
#include "MultiEffectBypassDryWetMixer.h"
#include "SampleDelay.h"
#include "VST3Helpers.h"

class MultiEffectModule {
 public:
  // The opened bundle, shared by every module of the process: created with the
  // first module, closed with the last.
  struct DyLib {
    ~DyLib();
    // Shuts the library's side down: releases the factory and closes the
    // library.
    void close();

    bool configured = false;
    void* handle = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
  };

  class Instance {
   public:
    Instance() = default;
    // Runs the VST3 shut-down steps for what was set up, in order
    // (processing off, deactivate, controller and component terminated),
    // then releases controller, component and processor.
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Silences the latency delay and restarts it; the next block fades in
    // again when the instance is on.
    void resetProcessing();

    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    SampleDelay latencyDelay;
    bool wasEnabled = false;
    bool enabled = false;
    bool releasePending = false;
    juce::String presetName;

    // How far set-up went, so that tear-down undoes exactly that.
    bool componentInitialized = false;
    bool active = false;
    bool controllerInitialized = false;
    bool processing = false;
    // The changes handed to every process call, refilled each block.
    VST3Helpers::ParameterChanges* parameterChanges = nullptr;
  };

  static constexpr int blockSize = 2048;
  static constexpr double sampleRate = 44100.0;
  static constexpr int enableSlot = 8;
  static constexpr Steinberg::Vst::ParamID bypassParameter = 427;
  static constexpr Steinberg::Vst::ParamID firstSlotParameter = 62;
  // A bundle's latency is held to the longest delay a lane's playheads are
  // kept for (10 seconds), so a wild report cannot size the dry path.
  static constexpr Steinberg::uint32 largestLatency = 441000;

  MultiEffectModule();
  ~MultiEffectModule();
  MultiEffectModule(const MultiEffectModule&) = delete;
  MultiEffectModule& operator=(const MultiEffectModule&) = delete;

  // Makes the bundle's factory available to every module. A bundle folder
  // (<name>.vst3) stands for its shared object
  // <name>.vst3/Contents/<machine>-linux/<name>.so; an empty file opens the
  // running program. True at once when the process already has a factory.
  bool open(const juce::File& bundle);

  // A new instance, set up for 44100 Hz and 2048 samples, switched off; null on
  // failure. The module owns it.
  Instance* createInstance();
  bool removeInstance(Instance* instance);
  void removeAllInstances();

  // Hands a ZIP preset to the instance's component state behind the 8-byte
  // header (32-bit 1, 32-bit size).
  bool loadPreset(Instance* instance, const juce::MemoryBlock& preset);
  bool loadPreset(Instance* instance, const juce::File& preset);

  bool setParameter(Instance* instance, int slot, float value);

  // The summed latency of all instances in samples; follows each instance's
  // dry path to its current latency.
  int getLatency() const;
  bool resetProcessing();

  // Runs the stereo block through every instance in creation order, in place;
  // each latency is added to the playhead delay. False when any instance
  // failed (the block still carries on through the others).
  bool process(juce::AudioBuffer<float>& block, AudioPlayheadDelay& playheadDelay);

  const std::vector<std::unique_ptr<Instance>>& getInstances() const { return instances; }

 private:
  std::vector<std::unique_ptr<Instance>>::iterator findInstanceIt(const Instance* instance);
  Instance* findInstanceForPtr(const Instance* instance);
  static Steinberg::uint32 latencyOf(Instance& instance);
  // The wet buffer into the block, which must have its shape.
  void copyWetInto(juce::AudioBuffer<float>& block) const;

  juce::SharedResourcePointer<DyLib> dyLib;
  MultiEffectBypassDryWetMixer mixer;
  juce::AudioBuffer<float> dryScratch;
  juce::AudioBuffer<float> wet;
  std::vector<std::unique_ptr<Instance>> instances;
};

namespace VST3Helpers {

// The set-up steps of a new instance on the factory's first class; null when
// a step fails (what was obtained is undone).
std::unique_ptr<MultiEffectModule::Instance> createInstance(HostApplication& host,
                                                            Steinberg::IPluginFactory* factory);

}  // namespace VST3Helpers
