/*
 * Loads a VST3 bundle's factory, builds plug-in instances from it and runs the lane's block
 * through them in series. Some module of the process must have opened the bundle before
 * createInstance can work, because the factory sits in the shared DyLib. setParameter writes to an
 * instance's edit controller; process reads the values back from there and passes them to the
 * processor with the audio. Within process, block is the input, wet receives the bundle's output
 * and mixer.dry holds the delayed input for fades and switched-off instances. The outcome is
 * copied back into block for the next instance.
 */
#include "MultiEffectModule.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <public.sdk/source/common/memorystream.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <algorithm>
#include <array>

#include "CorvaneCheck.h"
#include "LogStatement.h"
#include "MultiEffectLogging.h"
#include "MultiEffectTexts.h"

using namespace Steinberg;

namespace {

namespace texts = corvane::multieffect::texts;

using multieffectlog::logAs;

// The shared object a bundle path stands for: on Linux a VST3 bundle is a
// folder holding <name>.so under Contents/<machine>-linux.
juce::String sharedObjectPath(const juce::File& bundle) {
  // A path that is not a folder is handed on unchanged. If uname fails, the machine name falls
  // back to x86_64, so a folder Foo.vst3 then gives Foo.vst3/Contents/x86_64-linux/Foo.so.
  if (!bundle.isDirectory()) return bundle.getFullPathName();
  utsname system{};
  const juce::String machine = uname(&system) == 0 ? juce::String(system.machine) : juce::String("x86_64");
  return bundle.getChildFile("Contents")
      .getChildFile(machine + "-linux")
      .getChildFile(bundle.getFileNameWithoutExtension() + ".so")
      .getFullPathName();
}

// The order in which parameters reach the bundle every block: the bypass
// first, then the eight slot parameters.
constexpr std::array<Vst::ParamID, 9> parameterOrder{427, 62, 63, 64, 65, 66, 67, 68, 69};

}  // namespace

MultiEffectModule::DyLib::~DyLib() { close(); }

void MultiEffectModule::DyLib::close() {
  // The factory's code lives in the library, so its reference must go before dlclose may unmap
  // that code. Clearing the fields lets a second call do nothing; open relies on this function to
  // drop a handle left by an earlier failed attempt.
  if (factory != nullptr) factory->release();
  factory = nullptr;
  configured = false;
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
}

// Works from the progress flags, so it also serves instances whose set-up stopped halfway: if the
// controller's initialize fails, for example, the component is deactivated and terminated while
// the controller is merely released.
MultiEffectModule::Instance::~Instance() {
  if (processor != nullptr && processing) processor->setProcessing(false);
  if (component != nullptr && active) component->setActive(false);
  if (controller != nullptr && controllerInitialized) controller->terminate();
  if (component != nullptr && componentInitialized) component->terminate();
  if (parameterChanges != nullptr) parameterChanges->release();
  if (controller != nullptr) controller->release();
  if (component != nullptr) component->release();
  if (processor != nullptr) processor->release();
}

void MultiEffectModule::Instance::resetProcessing() {
  latencyDelay.setMaxDelay(latencyDelay.getMaxDelay());
  wasEnabled = false;
  // Forgets a switch-off whose delayed bypass had not gone out yet; the next block then sends the
  // controller's own bypass value.
  releasePending = false;
}

namespace VST3Helpers {

// Each flag is set right after its step succeeds, since an early return leaves the undoing to
// ~Instance.
std::unique_ptr<MultiEffectModule::Instance> createInstance(HostApplication& host, IPluginFactory* factory) {
  auto instance = std::make_unique<MultiEffectModule::Instance>();
  if (factory->countClasses() == 0) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::noClassesAvailable);
    return nullptr;
  }
  PClassInfo info;
  factory->getClassInfo(0, &info);

  void* object = nullptr;
  if (factory->createInstance(info.cid, Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
    return nullptr;
  instance->component = static_cast<Vst::IComponent*>(object);

  object = nullptr;
  // queryInterface adds a reference of its own, so processor is released separately from component
  // even if both are the same object.
  if (instance->component->queryInterface(Vst::IAudioProcessor::iid, &object) != kResultOk || object == nullptr)
    return nullptr;
  instance->processor = static_cast<Vst::IAudioProcessor*>(object);

  if (instance->component->initialize(&host) != kResultOk) return nullptr;
  instance->componentInitialized = true;

  Vst::SpeakerArrangement input = Vst::SpeakerArr::kStereo;
  Vst::SpeakerArrangement output = Vst::SpeakerArr::kStereo;
  instance->processor->setBusArrangements(&input, 1, &output, 1);

  if (instance->component->activateBus(Vst::kAudio, Vst::kInput, 0, true) != kResultOk) return nullptr;
  if (instance->component->activateBus(Vst::kAudio, Vst::kOutput, 0, true) != kResultOk) return nullptr;

  // VST3 wants the processing set-up made while the component is inactive, so this has to come
  // before setActive(true).
  Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, MultiEffectModule::blockSize,
                          MultiEffectModule::sampleRate};
  if (instance->processor->setupProcessing(setup) != kResultOk) return nullptr;

  if (instance->component->setActive(true) != kResultOk) return nullptr;
  instance->active = true;

  instance->controller = getEditController(factory, instance->component);
  if (instance->controller == nullptr) return nullptr;
  if (instance->controller->initialize(&host) != kResultOk) return nullptr;
  instance->controllerInitialized = true;

  // Every queue a block needs is made here, so that processing allocates none.
  instance->parameterChanges = new ParameterChanges();
  for (Vst::ParamID id : parameterOrder) {
    int32 index = 0;
    instance->parameterChanges->addParameterData(id, index);
  }
  instance->parameterChanges->clear();
  return instance;
}

}  // namespace VST3Helpers

// dryScratch, wet and mixer are shared by all instances, which works because process runs them one
// after another and refills the dry side for each.
MultiEffectModule::MultiEffectModule() : dryScratch(2, blockSize), wet(2, blockSize) {
  dryScratch.clear();
  wet.clear();
}

// The instances go before the shared library may be closed with the last
// module.
MultiEffectModule::~MultiEffectModule() { removeAllInstances(); }

bool MultiEffectModule::open(const juce::File& bundle) {
  // The factory is shared between modules, so once it is there the bundle argument is not looked
  // at.
  if (dyLib->configured && dyLib->factory != nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, texts::alreadyConfigured);
    return true;
  }
  MIXLOOM_LOG(mixloom::LogLevel::INFO, texts::attemptingToConfigure);
  dyLib->close();

  const juce::String path = sharedObjectPath(bundle);
  // RTLD_NOW resolves the library's functions here, so an unresolved one makes the opening fail
  // instead of surfacing during processing.
  dyLib->handle = dlopen(path.isEmpty() ? nullptr : path.toRawUTF8(), RTLD_LOCAL | RTLD_NOW);
  if (dyLib->handle == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::failedToOpen);
    return false;
  }
  void* entry = dlsym(dyLib->handle, texts::factoryEntry);
  if (entry == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::failedToObtainFactory);
    return false;
  }
  using FactoryEntry = IPluginFactory* (*)();
  dyLib->factory = reinterpret_cast<FactoryEntry>(entry)();
  if (dyLib->factory == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::failedToAssignFactory);
    return false;
  }
  dyLib->configured = true;
  MIXLOOM_LOG(mixloom::LogLevel::INFO, texts::configured);
  return true;
}

MultiEffectModule::Instance* MultiEffectModule::createInstance() {
  if (dyLib->factory == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::factoryNotConfigured);
    return nullptr;
  }
  std::unique_ptr<Instance> instance = VST3Helpers::createInstance(VST3Helpers::hostApplication, dyLib->factory);
  if (!instance) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::failedToCreate);
    return nullptr;
  }
  // The vector holds unique_ptrs, so the raw pointer returned stays valid while the vector grows,
  // until the instance is removed.
  instances.push_back(std::move(instance));
  return instances.back().get();
}

std::vector<std::unique_ptr<MultiEffectModule::Instance>>::iterator MultiEffectModule::findInstanceIt(
    const Instance* instance) {
  return std::find_if(instances.begin(), instances.end(),
                      [instance](const std::unique_ptr<Instance>& held) { return held.get() == instance; });
}

// Compares addresses without dereferencing the argument, so a pointer this module does not hold
// gives null instead of being used.
MultiEffectModule::Instance* MultiEffectModule::findInstanceForPtr(const Instance* instance) {
  if (instance == nullptr) return nullptr;
  const auto found = findInstanceIt(instance);
  return found == instances.end() ? nullptr : found->get();
}

bool MultiEffectModule::removeInstance(Instance* instance) {
  if (instance == nullptr) return false;
  const auto found = findInstanceIt(instance);
  if (found == instances.end()) return false;
  // Erasing keeps the order of the remaining instances, and with it the order of processing.
  instances.erase(found);
  return true;
}

void MultiEffectModule::removeAllInstances() {
  // One by one from the back, so an instance is never torn down while the
  // vector still hands it out.
  while (!instances.empty()) instances.pop_back();
}

bool MultiEffectModule::loadPreset(Instance* instance, const juce::File& preset) {
  juce::MemoryBlock data;
  if (!preset.existsAsFile() || !preset.loadFileAsData(data)) return false;
  return loadPreset(instance, data);
}

bool MultiEffectModule::loadPreset(Instance* instance, const juce::MemoryBlock& preset) {
  Instance* found = findInstanceForPtr(instance);
  if (found == nullptr) return false;

  // The archive is looked into only for the debug line naming the preset;
  // the bundle itself judges the archive.
  if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::DEBUG)) {
    // The false keeps the stream from copying the data, which is fine as preset outlives it.
    juce::MemoryInputStream input(preset, false);
    juce::ZipFile archive(input);
    if (archive.getNumEntries() == 0) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetNotZip);
      return false;
    }
    int jsonEntry = -1;
    for (int i = 0; i < archive.getNumEntries(); ++i) {
      if (archive.getEntry(i)->filename.endsWith(".json")) {
        jsonEntry = i;
        break;
      }
    }
    if (jsonEntry < 0) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetWithoutJson);
      return false;
    }
    std::unique_ptr<juce::InputStream> entry(archive.createStreamForEntry(jsonEntry));
    if (!entry) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetStreamFailed);
      return false;
    }
    const juce::String text = entry->readEntireStreamAsString();
    if (text.isEmpty()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetUnreadable);
      return false;
    }
    const juce::var json = juce::JSON::parse(text);
    if (!json.isObject()) {
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::presetJsonInvalid);
      return false;
    }
    // getProperty falls back to a void var, so JSON without a preset name leaves the name empty
    // and loading goes on.
    found->presetName = json.getProperty("preset", juce::var()).getProperty("name", juce::var()).toString();
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, texts::presetLoaded + found->presetName.quoted());
  }

  if (found->component == nullptr) return false;
  const std::size_t size = preset.getSize();
  auto* stream = new MemoryStream();
  // A preset of 1000 bytes gives a stream of 1008: the header {1, 1000}, then the archive
  // unchanged. Setting the size first reserves the room once instead of growing it with the
  // writes.
  stream->setSize(static_cast<TSize>(size + 8));
  stream->seek(0, IBStream::kIBSeekSet, nullptr);
  std::int32_t header[2] = {1, static_cast<std::int32_t>(static_cast<std::uint32_t>(size))};
  stream->write(header, sizeof header, nullptr);
  // IBStream writes take 32-bit counts; a preset past 2 GB goes in pieces.
  constexpr std::size_t piece = 1u << 30;
  // A piece is 1073741824 bytes, which fits a signed 32-bit count; a preset up to that size goes
  // out in a single write.
  for (std::size_t done = 0; done < size; done += piece) {
    const std::size_t count = std::min(piece, size - done);
    stream->write(const_cast<char*>(static_cast<const char*>(preset.getData())) + done, static_cast<int32>(count), nullptr);
  }
  // setState reads from the current position, so the stream has to be back at the header.
  stream->seek(0, IBStream::kIBSeekSet, nullptr);
  const bool accepted = found->component->setState(stream) == kResultOk;
  // The stream starts with one reference, and this gives it up; the stream is freed unless the
  // component kept a reference of its own.
  stream->release();
  return accepted;
}

bool MultiEffectModule::setParameter(Instance* instance, int slot, float value) {
  Instance* found = findInstanceForPtr(instance);
  if (found == nullptr) return false;
  Vst::ParamID id = 0;
  double sent = value;
  if (slot == enableSlot) {
    // Value 1 sets enabled and sends 0 to the bypass; value 0 clears enabled and sends 1. The flag
    // drives the fades in process, while the controller's value is what process reads and sends
    // on.
    found->enabled = value > 0.0f;
    id = bypassParameter;
    sent = 1.0 - static_cast<double>(value);
  } else {
    // Slot 3, for example, gives 62 + 3 = 65. The sum is not range-checked here, so slot must lie
    // within 0 to 8.
    id = firstSlotParameter + static_cast<Vst::ParamID>(slot);
  }
  if (found->controller == nullptr) return false;
  return found->controller->setParamNormalized(id, sent) == kResultOk;
}

uint32 MultiEffectModule::latencyOf(Instance& instance) {
  if (instance.processor == nullptr) return 0;
  const uint32 latency = instance.processor->getLatencySamples();
  // The comparison is made unsigned, before callers cast to a signed 32-bit value, so a report of
  // 4294967295 is limited to 441000 instead of turning into -1.
  if (latency <= largestLatency) return latency;
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::latencyOutOfRange + juce::String(static_cast<juce::int64>(latency)) +
                                            texts::latencyLimit + juce::String(static_cast<int>(largestLatency)));
  return largestLatency;
}

int MultiEffectModule::getLatency() const {
  // The instances run in series, so their delays add up: 64 and 100 samples give 164. Although the
  // method is const, it changes the delay lines, since constness does not reach through the
  // unique_ptrs.
  int sum = 0;
  for (const auto& instance : instances) {
    // The setters run on a change alone: Instance::resetProcessing uses setMaxDelay to silence the
    // line, so calling it in every block would wipe the dry path. The maximum goes first so that
    // the new delay fits within it.
    const auto latency = static_cast<std::int32_t>(latencyOf(*instance));
    // Both the size and the delay are followed: a latency equal to the line's
    // current largest size still has to be applied.
    if (instance->latencyDelay.getMaxDelay() != latency) instance->latencyDelay.setMaxDelay(latency);
    if (instance->latencyDelay.getDelay() != latency) instance->latencyDelay.setDelay(latency);
    sum += latency;
  }
  return sum;
}

bool MultiEffectModule::resetProcessing() {
  for (const auto& instance : instances) {
    if (instance->processor != nullptr) {
      // The off and on pair restarts a processor that is already running. It leaves processing
      // true, so process does not switch it on again.
      instance->processor->setProcessing(false);
      instance->processor->setProcessing(true);
      instance->processing = true;
    }
    instance->resetProcessing();
  }
  return true;
}

bool MultiEffectModule::process(juce::AudioBuffer<float>& block, AudioPlayheadDelay& playheadDelay) {
  // Runs before the dry path is built, so a latency that changed since the last block already
  // applies to this one.
  getLatency();
  // The buffers are sized for the lane's stereo block of 2048 samples; any
  // other block would not fit them.
  if (block.getNumChannels() != 2 || block.getNumSamples() != blockSize) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, texts::invalidBlock + juce::String(block.getNumChannels()) + ":" +
                                              juce::String(block.getNumSamples()));
    return false;
  }
  wet.clear();
  if (instances.empty()) return true;

  const int numSamples = block.getNumSamples();
  bool ok = true;
  int k = 0;
  for (const auto& held : instances) {
    Instance& instance = *held;
    // Taken before the bundle runs and stored as wasEnabled at the end, so the next block compares
    // against the state this one started with.
    const bool e0 = instance.enabled;

    // The dry copy is taken before the fade-in below alters block, and delayed so that it lines up
    // with the bundle's output. It is made anew for each instance because mixing scales mixer.dry
    // in place.
    for (int c = 0; c < 2; ++c) dryScratch.copyFrom(c, 0, block, c, 0, numSamples);
    instance.latencyDelay.process(dryScratch);
    for (int c = 0; c < 2; ++c) mixer.dry.copyFrom(c, 0, dryScratch, c, 0, numSamples);

    // The playhead reflects the latency added so far, that of the instances before this one; its
    // own is added after its process call.
    const AudioPlayhead playhead = playheadDelay.getDelayed();
    const auto& position = playhead.position;
    Vst::ProcessContext context{};
    // Tempo and musical position get their valid flags further down, if the playhead supplies
    // them. The time signature is fixed at 4/4.
    context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTimeSigValid;
    if (position.getIsLooping()) context.state |= Vst::ProcessContext::kCycleActive;
    if (position.getIsRecording()) context.state |= Vst::ProcessContext::kRecording;
    context.sampleRate = sampleRate;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    if (const auto bpm = position.getBpm()) {
      context.tempo = *bpm;
      context.state |= Vst::ProcessContext::kTempoValid;
    }
    if (const auto ppq = position.getPpqPosition()) {
      context.projectTimeMusic = *ppq;
      context.state |= Vst::ProcessContext::kProjectTimeMusicValid;
    }
    // VST3 has no valid flag for the sample position, so a playhead without one leaves it at 0.
    if (const auto samples = position.getTimeInSamples()) context.projectTimeSamples = *samples;

    VST3Helpers::ParameterChanges& changes = *instance.parameterChanges;
    changes.clear();
    for (Vst::ParamID id : parameterOrder) {
      // In VST3 a value set on the controller does not reach the processor by itself; the host has
      // to carry it over. All nine parameters go out in each block, as one point at sample offset
      // 0.
      const double read = instance.controller->getParamNormalized(id);
      double sent = read;
      // Switching off takes two blocks. In the first the controller reads 1 but 0 is sent, so the
      // bundle keeps sounding for the fade, and releasePending is set. In the second
      // releasePending is cleared and 1.0 is sent; later blocks send the controller's value. If
      // the instance is on again by the second block, the value read goes out unchanged.
      if (id == bypassParameter) {
        if (instance.releasePending) {
          // Switched back on before the bypass went out: the bundle keeps
          // processing.
          instance.releasePending = false;
          if (!instance.enabled) sent = 1.0;
        } else if (instance.wasEnabled && !instance.enabled) {
          // The block of switching off still needs the bundle's output for
          // the fade; it bypasses itself from the next block.
          mixloom::corvaneCheck(read >= 0.5, texts::enabledOutOfSync);
          sent = 0.0;
          instance.releasePending = true;
        }
      }
      int32 index = 0;
      int32 pointIndex = 0;
      changes.addParameterData(id, index)->addPoint(0, sent, pointIndex);
    }

    // On switching on, the bundle's input rises from 0 to 219/220 over the first 220 samples, so
    // the bundle does not start on a hard edge. Its output is heard from the closing ramp of this
    // block onwards; until then the dry path plays.
    if (instance.enabled && !instance.wasEnabled) {
      for (int c = 0; c < 2; ++c) {
        float* samples = block.getWritePointer(c);
        for (int i = 0; i < MultiEffectBypassDryWetMixer::rampLength && i < numSamples; ++i)
          samples[i] *= static_cast<float>(i) / static_cast<float>(MultiEffectBypassDryWetMixer::rampLength);
      }
    }

    Vst::AudioBusBuffers input{};
    input.numChannels = 2;
    // Input and output are separate buffers, so wet can be mixed with the dry path before block is
    // overwritten.
    input.channelBuffers32 = const_cast<Vst::Sample32**>(block.getArrayOfWritePointers());
    Vst::AudioBusBuffers output{};
    output.numChannels = 2;
    output.channelBuffers32 = const_cast<Vst::Sample32**>(wet.getArrayOfWritePointers());
    Vst::ProcessData data{};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = numSamples;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &input;
    data.outputs = &output;
    data.inputParameterChanges = &changes;
    data.processContext = &context;

    // An instance made after the last reset has not been set processing yet.
    if (!instance.processing) {
      instance.processor->setProcessing(true);
      instance.processing = true;
    }
    if (instance.processor->process(data) != kResultOk) {
      logAs(mixloom::LogLevel::FATAL, texts::processCaller, texts::instanceProcessFailed + juce::String(k) + ")");
      ok = false;
    }
    // Added for switched-off instances too, because their dry path is delayed by the same amount.
    playheadDelay.accumulateLatency(static_cast<std::int32_t>(latencyOf(instance)));

    // Off to on mixes from 0 to 1 and on to off from 1 to 0: 2048 - 220 = 1828 samples at the old
    // gain, then the ramp. An instance that stays off passes on the delayed dry signal alone (wet
    // gain 0, no ramp). One that stays on needs no mixing, as wet is already the result.
    const bool w = instance.wasEnabled;
    const bool e = instance.enabled;
    if (w != e) {
      const float a = w ? 1.0f : 0.0f;
      mixer.mixAtEndOfBuffer(wet, MultiEffectBypassDryWetMixer::rampLength, a, 1.0f - a);
    } else if (!w) {
      mixer.mixAtEndOfBuffer(wet, 0, 0.0f, 0.0f);
    }

    // This instance's result becomes the next one's input.
    copyWetInto(block);
    instance.wasEnabled = e0;
    ++k;
  }
  copyWetInto(block);
  return ok;
}

// The shapes are compared first because the copy below takes its channel and sample counts from
// wet; on a mismatch block keeps its content.
void MultiEffectModule::copyWetInto(juce::AudioBuffer<float>& block) const {
  if (block.getNumChannels() != wet.getNumChannels() || block.getNumSamples() != wet.getNumSamples()) {
    logAs(mixloom::LogLevel::ERROR, texts::copyCaller, texts::copySizeMismatch);
    return;
  }
  for (int c = 0; c < wet.getNumChannels(); ++c) block.copyFrom(c, 0, wet, c, 0, wet.getNumSamples());
}
