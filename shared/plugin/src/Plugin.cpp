/*
 * Runs one hosted plug-in in a slot: loads it, brings its main buses to stereo, lists its
 * parameters and passes audio through it. Both ways of loading empty the slot first, check the
 * description, create the instance and end in finalizeLoadPlugin, which puts the instance in place
 * only after all checks have passed. A loaded plug-in starts switched off, and until
 * enableProcessing turns it on, process sends the audio through a delay as long as the plug-in's
 * latency. Parameter changes come back through the listener call, which updates the slot's record
 * and tells onParameterChanged.
 */
#include "Plugin.h"

#include "CorvaneCheck.h"
#include "LogStatement.h"
#include "PluginCoreTexts.h"
#include "PluginWindow.h"

using mixloom::LogLevel;

namespace {

juce::String laneSuffixFor(const juce::String& laneName) {
  return laneName.isEmpty() ? juce::String() : mixloom::plugin::texts::forLane + laneName + ")";
}

juce::String descriptionXml(const juce::PluginDescription& description) {
  if (auto xml = description.createXml()) return xml->toString();
  return {};
}

// A plug-in without such a bus counts as having 0 channels.
int mainChannels(const juce::AudioPluginInstance& instance, bool isInput) {
  const auto* bus = instance.getBus(isInput, 0);
  return bus != nullptr ? bus->getNumberOfChannels() : 0;
}

bool mainBusesStereo(const juce::AudioPluginInstance& instance) {
  return instance.getBus(true, 0) != nullptr && instance.getBus(false, 0) != nullptr &&
         mainChannels(instance, true) == 2 && mainChannels(instance, false) == 2;
}

void logBusReport(const juce::AudioPluginInstance& instance) {
  for (int i = 0; i < instance.getBusCount(true); ++i)
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::inputBus + juce::String(i) + "\t: " +
                                    juce::String(instance.getBus(true, i)->getNumberOfChannels()));
  for (int i = 0; i < instance.getBusCount(false); ++i)
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::outputBus + juce::String(i) + "\t: " +
                                    juce::String(instance.getBus(false, i)->getNumberOfChannels()));
}

const juce::MidiBuffer& sharedEmptyMidi() {
  static juce::MidiBuffer empty;
  return empty;
}

}  // namespace

Plugin::ScopedPerformanceMeasurer::ScopedPerformanceMeasurer(juce::AudioProcessLoadMeasurer& m, int samples,
                                                             const Plugin& p)
    : measurer(m), numSamples(samples), plugin(p), startMs(juce::Time::getMillisecondCounterHiRes()) {}

Plugin::ScopedPerformanceMeasurer::~ScopedPerformanceMeasurer() {
  const double elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
  measurer.registerRenderTime(elapsed, numSamples);
  // A block lasts numSamples * 1000 / sampleRate milliseconds, so 500 marks half of that. At a
  // rate of 48000, 480 samples last 10 ms and the warning comes above 5 ms.
  if (elapsed > numSamples * 500.0 / Plugin::sampleRate)
    MIXLOOM_LOG(LogLevel::WARN, mixloom::plugin::texts::halfTheTime + plugin.getReadablePluginString() + plugin.laneSuffix);
}

Plugin::Plugin(const juce::String& lane) : laneName(lane), laneSuffix(laneSuffixFor(lane)) { prepareToPlay(); }

Plugin::~Plugin() {
  // Weak references go first, so an asynchronous load that ends from now on finds no slot. The
  // layout goes before the instance because its records point at the instance's parameters.
  masterReference.clear();
  window.reset();
  parameterLayout.reset();
  instance.reset();
}

LoadPluginResult Plugin::loadPlugin(juce::PluginDescription description, std::optional<PluginInstanceId> id) {
  // The old plug-in leaves before the new one is checked, so a load that fails leaves the slot
  // empty.
  unload();
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::loadingPlugin + descriptionXml(description) + laneSuffix);
  auto result = loadPluginInternal(description, id);
  if (result.errorMessage.isNotEmpty()) return result;
  // The manager finds the format itself and writes its own text when none or
  // the creation fails.
  auto created = formatManager->createPluginInstance(description, sampleRate, blockSize, result.errorMessage);
  return finalizeLoadPlugin(std::move(result), std::move(created));
}

LoadPluginResult Plugin::loadPluginInternal(const juce::PluginDescription& description,
                                            const std::optional<PluginInstanceId>& id) {
  LoadPluginResult result;
  result.pluginDescription = description;
  result.pluginId = id;
  // This one name is let through ahead of the instrument check, so it loads even when its
  // description marks it as an instrument.
  if (description.name == mixloom::plugin::texts::loopcloudName) return result;
  if (description.isInstrument)
    result.error(mixloom::plugin::texts::instrumentRefused + description.descriptiveName + " (" + description.pluginFormatName +
                     ")",
                 {});
  return result;
}

std::optional<LoadPluginResult> Plugin::loadPluginAsync(juce::PluginDescription description,
                                                        std::optional<PluginInstanceId> id,
                                                        std::function<void(LoadPluginResult)> callback) {
  unload();
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::loadingPluginAsync + descriptionXml(description) + laneSuffix);
  auto checked = loadPluginInternal(description, id);
  // A returned result means the load was refused at once and the callback will not run; nullopt
  // means the outcome comes through the callback.
  if (checked.errorMessage.isNotEmpty()) return checked;
  // Creation may end after this slot is gone, so the lambda holds a weak reference and not `this`.
  juce::WeakReference<Plugin> self(this);
  pendingLoadName = description.name;
  formatManager->createPluginInstanceAsync(
      description, sampleRate, blockSize,
      [self, checked, callback](std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error) mutable {
        // When the slot is gone the caller's callback is not run either.
        auto* slot = self.get();
        if (slot == nullptr) return;  // the slot went away; `created` dies here
        slot->pendingLoadName.reset();
        checked.errorMessage = error;
        auto final = slot->finalizeLoadPlugin(std::move(checked), std::move(created));
        if (callback) callback(final);
      });
  return std::nullopt;
}

// Second half of both loads. It returns a fresh result, so on a failure the caller gets an error
// text without the id or description it passed in.
LoadPluginResult Plugin::finalizeLoadPlugin(LoadPluginResult&& result,
                                            std::unique_ptr<juce::AudioPluginInstance> created) {
  LoadPluginResult out;
  const auto& description = result.pluginDescription;
  if (!juce::MessageManager::getInstance()->isThisTheMessageThread()) {
    out.error(mixloom::plugin::texts::notMainThread, laneName);
    // A plug-in instance may only be torn down on the message thread (a VST3
    // instance waits for it), so it is handed there rather than deleted here.
    if (created != nullptr)
      juce::MessageManager::callAsync([discarded = created.release()] { delete discarded; });
    return out;
  }
  // An error text counts as failure even if an instance came with it; that instance is destroyed
  // on return.
  if (created == nullptr || result.errorMessage.isNotEmpty()) {
    MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::formatManagerFailed);
    mixloom::corvaneCheck(description.pluginFormatName.isNotEmpty(),
                          mixloom::plugin::texts::descriptionEmpty + descriptionXml(description));
    mixloom::corvaneCheck(description.fileOrIdentifier.isNotEmpty(),
                          mixloom::plugin::texts::fileOrIdentifierEmpty + descriptionXml(description));
    const auto name = description.descriptiveName.isNotEmpty() ? description.descriptiveName : description.name;
    out.error(result.errorMessage + " (" + name + ", " + description.pluginFormatName + ", '" +
                  description.fileOrIdentifier + "')",
              {});
    return out;
  }
  const auto label = description.descriptiveName + " (" + description.pluginFormatName + ")";

  // Each main bus is tried alone first. A refusal is only logged, because a plug-in may turn down
  // a change to one bus and still accept both together below.
  if (!created->setChannelLayoutOfBus(true, 0, juce::AudioChannelSet::stereo())) {
    logBusReport(*created);
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::inputNotStereo + label);
  }
  if (!created->setChannelLayoutOfBus(false, 0, juce::AudioChannelSet::stereo())) {
    logBusReport(*created);
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::outputNotStereo + label);
  }
  if (!mainBusesStereo(*created)) {
    // Both main buses change in one request while side chains and further outputs keep their
    // layout. A plug-in with no input bus or no output bus always ends in a failure here, since
    // mainBusesStereo needs both.
    auto layout = created->getBusesLayout();
    if (!layout.inputBuses.isEmpty()) layout.inputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    if (!layout.outputBuses.isEmpty()) layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    const char* failure = nullptr;
    if (!created->checkBusesLayoutSupported(layout))
      failure = mixloom::plugin::texts::stereoNotSupported;
    else if (!created->setBusesLayout(layout))
      failure = mixloom::plugin::texts::layoutRefused;
    else if (!mainBusesStereo(*created))
      failure = mixloom::plugin::texts::layoutStillWrong;
    if (failure != nullptr) {
      logBusReport(*created);
      // The brackets give the main channel counts, input before output: [1:2] is a mono input with
      // a stereo output.
      out.error(failure + label + " [" + juce::String(mainChannels(*created, true)) + ":" +
                    juce::String(mainChannels(*created, false)) + "]",
                {});
      return out;
    }
  }

  // Checked before any record is built: 16384 parameters pass, 16385 do not.
  if (const auto count = static_cast<std::size_t>(created->getParameters().size());
      count > ParameterLayout::largestParameterCount) {
    out.error(mixloom::plugin::texts::parameterLayoutRefused + juce::String(static_cast<juce::uint64>(count)) +
                  mixloom::plugin::texts::parameterLayoutRefusedMore +
                  juce::String(static_cast<juce::uint64>(ParameterLayout::largestParameterCount)) + " (" + label + ")",
              laneName);
    return out;
  }
  ParameterLayout layout;
  for (auto* parameter : created->getParameters()) {
    if (parameter == nullptr) {
      MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::parameterMissing);
      continue;
    }
    Parameter record;
    // On/off parameters get their step count but no option texts, even if the plug-in offers some.
    // A parameter that is neither on/off, nor listed by texts, nor discrete keeps numSteps unset.
    if (parameter->isBoolean()) {
      record.numSteps = parameter->getNumSteps();
    } else if (const auto texts = parameter->getAllValueStrings(); !texts.isEmpty()) {
      record.options = texts;
      record.numSteps = parameter->getNumSteps();
    } else if (parameter->isDiscrete()) {
      record.numSteps = parameter->getNumSteps();
    }
    // The argument is the longest name wanted, in characters.
    record.name = parameter->getName(1000);
    if (record.name.equalsIgnoreCase(mixloom::plugin::texts::internalParameter) ||
        record.name.startsWith(mixloom::plugin::texts::midiCcParameter))
      continue;
    // Without an id from the plug-in the name has to serve as one, so of two such parameters with
    // the same name addParameter keeps the first.
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
      record.id = hosted->getParameterID();
    else
      record.id = record.name;
    record.type = ParameterType::pluginParameter;
    record.min = 0.0f;
    record.max = 1.0f;
    record.defaultValue = parameter->getDefaultValue();
    // This pointer stays good because the instance is later moved into the slot, not copied; it
    // ends when the slot is unloaded.
    record.processorParameter = parameter;
    // The record starts at the default, which need not be what the plug-in holds now;
    // getParameterValue asks the plug-in itself.
    record.value = record.defaultValue;
    layout.addParameter(record);
  }

  // The slot was emptied when the load began, but during an asynchronous creation another load may
  // have filled it. This must come before the new instance is set, as it resets the instance, the
  // layout and the id.
  unload();
  instance = std::move(created);
  instance->addListener(this);
  // The slot keeps one copy and the caller gets the other. Later changes reach only the slot's
  // records, though both copies point at the same plug-in parameters.
  parameterLayout = std::make_unique<ParameterLayout>(layout);
  instanceId = result.pluginId.has_value() ? *result.pluginId : PluginInstanceId();

  out.pluginId = instanceId;
  out.pluginDescription = description;
  out.errorMessage = {};
  out.parameterLayout = std::move(layout);
  // Needs the instance in place, since without one it returns before preparing anything.
  prepareToPlay();
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::loadingPluginSuccess + description.fileOrIdentifier + mixloom::plugin::texts::succes +
                                  getReadablePluginString() + ")" + laneSuffix);
  return out;
}

// Empties the slot and may be called when it is empty already. Processing is switched off too, so
// the next plug-in stays bypassed until enableProcessing(true).
void Plugin::unload() {
  MIXLOOM_LOG(LogLevel::DEBUG, mixloom::plugin::texts::unloadInvoked);
  if (instance != nullptr)
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::unloadingPlugin + getReadablePluginString() + laneSuffix);
  // The window goes while the instance is still there, and the listener is taken off before the
  // instance is dropped.
  destroyWindow();
  windowPosition.reset();
  visibility = PluginVisibility::hidden;
  processingEnabled = false;
  if (instance != nullptr) instance->removeListener(this);
  instance.reset();
  parameterLayout.reset();
  instanceId = PluginInstanceId::null();
}

void Plugin::prepareToPlay() {
  loadMeasurer.reset(sampleRate, blockSize);
  workingBuffer.clear();
  // Marks the next enabled block as a fresh start. process and enableProcessing set the flag again
  // after calling this, so it stays false only after a load.
  wasProcessingEnabled = false;
  if (instance == nullptr) return;
  instance->prepareToPlay(sampleRate, blockSize);
  instance->reset();
  // The plug-in reads its inputs from and writes its outputs to one buffer, which needs the larger
  // of the two totals over all buses: stereo with a stereo side chain in and stereo out needs 4
  // channels, not 2.
  const int channels = juce::jmax(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
  if (workingBuffer.getNumChannels() != channels || workingBuffer.getNumSamples() != blockSize) {
    workingBuffer.setSize(channels, blockSize);
    // setSize does not silence the new memory by default.
    workingBuffer.clear();
  }
}

int Plugin::getLatencySamples() const {
  if (instance == nullptr) return 0;
  return mixloom::plugin::acceptedLatency(instance->getLatencySamples(), latencyRefusals,
                                          [&] { return getReadablePluginString() + laneSuffix; });
}

void Plugin::restartBypass() {
  // setMaxDelay restarts the ring silent at position 0; the delay itself stays.
  const auto delay = bypassDelay.getDelay();
  bypassDelay.setMaxDelay(bypassDelay.getMaxDelay());
  bypassDelay.setDelay(delay);
}

void Plugin::process(juce::AudioBuffer<float>& buffer, const AudioPlayhead& blockPlayhead) {
  // Only the position is taken over; the slot's own playhead object is the one the plug-in sees.
  playhead.position = blockPlayhead.position;
  ScopedPerformanceMeasurer measure(loadMeasurer, buffer.getNumSamples(), *this);
  // Read once, so the path taken here and the value kept at the end of the block agree.
  const bool enabled = processingEnabled;
  // What the plug-in and the delay still hold from before the pause must not sound now. After
  // enableProcessing has done the same, wasProcessingEnabled is true and it is not done twice.
  if (enabled && !wasProcessingEnabled) {
    prepareToPlay();
    restartBypass();
  }
  // With an empty slot the buffer goes back untouched, without any delay.
  if (instance != nullptr) {
    // Asked anew for each block, as a plug-in may change its latency while it runs.
    const int latency = getLatencySamples();
    // A latency equal to the ring's largest delay (2048 at the start) still
    // has to become the delay, so both are compared.
    if (latency != bypassDelay.getMaxDelay() || latency != bypassDelay.getDelay()) {
      MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::pluginPrefix + getReadablePluginString() + mixloom::plugin::texts::latencyChanged +
                                      juce::String(latency) + laneSuffix);
      // The largest delay is set before the delay itself. If the latency goes from 2048 to 512,
      // both become 512, and later blocks find them equal and leave the ring alone.
      bypassDelay.setMaxDelay(latency);
      bypassDelay.setDelay(latency);
    }
    if (!enabled) {
      // The dry sound is held back by the plug-in's latency, so switching it off does not shift
      // the lane in time.
      bypassDelay.process(buffer);
    } else {
      // The ring is fed the dry block while the plug-in runs too, so that it already holds the
      // recent sound when processing is switched off.
      bypassDelay.push(buffer);
      if (workingBuffer.getNumChannels() < buffer.getNumChannels()) {
        // On either mismatch the block stays dry in the caller's buffer; the plug-in is not
        // called.
        MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::channelsMismatch + juce::String(workingBuffer.getNumChannels()) +
                                         ", " + juce::String(buffer.getNumChannels()) + ", " +
                                         getReadablePluginString() + laneSuffix);
      } else if (buffer.getNumSamples() > workingBuffer.getNumSamples()) {
        MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::sizeMismatch + juce::String(workingBuffer.getNumSamples()) + ", " +
                                         juce::String(buffer.getNumSamples()) + ", " + getReadablePluginString() +
                                         laneSuffix);
      } else {
        // Channels the caller does not fill, such as those of a side chain, must reach the plug-in
        // silent and not with the output of the block before.
        workingBuffer.clear();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
          workingBuffer.copyFrom(ch, 0, buffer, ch, 0, buffer.getNumSamples());
        // The playhead is a member, so the pointer the plug-in keeps stays good after this call,
        // which the caller's own playhead might not.
        instance->setPlayHead(&playhead);
        auto& midi = const_cast<juce::MidiBuffer&>(sharedEmptyMidi());
        instance->processBlock(workingBuffer, midi);
        // Events the plug-in wrote are dropped, so that the next block starts without any.
        midi.clear();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
          buffer.copyFrom(ch, 0, workingBuffer, ch, 0, buffer.getNumSamples());
      }
    }
  }
  wasProcessingEnabled = enabled;
}

void Plugin::enableProcessing(bool enabled) {
  MIXLOOM_LOG(LogLevel::INFO, juce::String(enabled ? mixloom::plugin::texts::enabledProcessing : mixloom::plugin::texts::disabledProcessing) +
                                  mixloom::plugin::texts::pluginProcessing + getReadablePluginString() + ")" + laneSuffix);
  processingEnabled = enabled;
  // Only a change from off to on starts afresh; switching on twice does not cut the plug-in's
  // tail.
  if (enabled && !wasProcessingEnabled) {
    prepareToPlay();
    restartBypass();
  }
  wasProcessingEnabled = enabled;
}

juce::String Plugin::getReadablePluginString() const {
  if (instance == nullptr) return {};
  // The plug-in's name and the first group of the id: a plug-in named Reverb whose id begins
  // 1a2b3c4d- reads Reverb-1a2b3c4d.
  return instance->getPluginDescription().name + "-" + instanceId.toDashedString().upToFirstOccurrenceOf("-", false, false);
}

std::optional<juce::PluginDescription> Plugin::getPluginDescription() const {
  if (instance == nullptr) return std::nullopt;
  return instance->getPluginDescription();
}

Parameter* Plugin::getParameterForParameterId(const juce::String& parameterId) const {
  if (parameterLayout == nullptr) return nullptr;
  // An exact id wins over any name. If only names match, say Gain under the ids b and a, the
  // record with id a is taken, whatever their order in the layout.
  if (auto* byId = parameterLayout->getParameterById(parameterId)) return byId;
  Parameter* byName = nullptr;  // the first by name in id order
  for (const auto& record : parameterLayout->getParameters())
    if (record->name == parameterId && (byName == nullptr || record->id < byName->id)) byName = record.get();
  return byName;
}

void Plugin::audioProcessorParameterChanged(juce::AudioProcessor*, int parameterIndex, float newValue) {
  // A plug-in may report changes from its audio thread too; those are dropped here, so a record
  // can lag behind the plug-in.
  if (!juce::MessageManager::getInstance()->isThisTheMessageThread()) return;
  if (instance == nullptr) return;
  const auto& parameters = instance->getParameters();
  if (parameterIndex < 0 || parameterIndex >= parameters.size()) return;
  auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameters[parameterIndex]);
  if (hosted == nullptr) return;
  auto* record = getParameterForParameterId(hosted->getParameterID());
  // Parameters left out while loading have no record of their own, so their changes normally end
  // here.
  if (record == nullptr) return;
  record->value = newValue < record->min ? record->min : (newValue > record->max ? record->max : newValue);
  // The callback gets the slot's own record by reference, with the new value already bounded and
  // stored.
  if (onParameterChanged) onParameterChanged(instanceId, *record);
}

juce::String Plugin::getParameterValueAsText(const juce::String& parameterId) const {
  const auto* record = getParameterForParameterId(parameterId);
  if (record == nullptr || record->processorParameter == nullptr) return {};
  // The blank is added even when the parameter has no unit, so such a text ends in a space.
  return record->processorParameter->getCurrentValueAsText() + " " + record->processorParameter->getLabel();
}

float Plugin::getParameterValue(const juce::String& parameterId) const {
  const auto* record = getParameterForParameterId(parameterId);
  // 0 also stands for an unknown parameter, so the caller cannot tell that from a true value of 0.
  if (record == nullptr || record->processorParameter == nullptr) return 0.0f;
  return record->processorParameter->getValue();
}

GetPluginStateResult Plugin::getState() const {
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::getStateLine + getReadablePluginString() + laneSuffix);
  GetPluginStateResult result;
  if (instance == nullptr) {
    result.error(mixloom::plugin::texts::getStateEmpty, laneName);
    return result;
  }
  instance->getStateInformation(result.data);
  return result;
}

PluginResult Plugin::setState(const juce::MemoryBlock& data) {
  PluginResult result;
  if (instance == nullptr) return result.error(mixloom::plugin::texts::setStateEmpty, laneName);
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::setStateLine + getReadablePluginString() + laneSuffix);
  // The records are not updated here; their values follow only through the change reports the
  // plug-in sends.
  instance->setStateInformation(data.getData(), static_cast<int>(data.getSize()));
  MIXLOOM_LOG(LogLevel::DEBUG, mixloom::plugin::texts::setStateDone);
  // The id is filled in once the state has been handed over, so a result for an empty slot goes
  // back before reaching this.
  result.pluginId = instanceId;
  return result;
}
