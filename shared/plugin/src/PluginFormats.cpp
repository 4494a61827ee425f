/*
 * Offers two plug-in formats to the host: VST3, and a stand-alone "AudioUnit" format whose
 * plug-ins are all the same small gain processor under different names. A search turns each
 * .component directory into a prefixed identifier, a lookup turns that into a description, and
 * creation builds the processor from the identifier alone. Nothing inside a .component directory
 * is opened or run; just its name is used.
 */
#include "PluginFormats.h"

namespace {

// Accepts both identifier forms: the prefix followed by "Echo", and "/x/Echo.component", both give
// "Echo". The prefix is tested first because juce::File expects an absolute path and would also
// cut a name at its last dot.
juce::String nameFromIdentifier(const juce::String& identifier) {
  if (identifier.startsWith(AudioUnitTestFormat::identifierPrefix))
    return identifier.fromFirstOccurrenceOf(AudioUnitTestFormat::identifierPrefix, false, false);
  const juce::File file(identifier);
  return file.getFileNameWithoutExtension();
}

// Holds the normalised value, 0 to 1, in an atomic so that the audio thread can read it while
// another thread sets it.
class GainParameter : public juce::HostedAudioProcessorParameter {
 public:
  float getValue() const override { return value.load(); }
  void setValue(float newValue) override { value.store(juce::jlimit(0.0f, 1.0f, newValue)); }
  float getDefaultValue() const override { return 0.5f; }
  juce::String getName(int maximumLength) const override { return juce::String("Gain").substring(0, maximumLength); }
  juce::String getLabel() const override { return "x"; }
  // Inverse of getText: "1.50" gives 0.75. Text above "2" gives more than 1 here, and setValue
  // does the clamping.
  float getValueForText(const juce::String& text) const override { return text.getFloatValue() / 2.0f; }
  juce::String getText(float v, int) const override { return juce::String(v * 2.0f, 2); }
  juce::String getParameterID() const override { return "gain"; }

  std::atomic<float> value{0.5f};
};

// The built-in processor behind every "AudioUnit" identifier: a stereo gain
// of twice its parameter's value.
class AudioUnitTestInstance : public juce::AudioPluginInstance {
 public:
  explicit AudioUnitTestInstance(juce::PluginDescription description)
      : juce::AudioPluginInstance(BusesProperties()
                                      .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                      .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
        ownDescription(std::move(description)) {
    auto parameter = std::make_unique<GainParameter>();
    // The raw pointer is taken before ownership moves to the processor, which keeps the parameter
    // alive as long as itself.
    gain = parameter.get();
    addHostedParameter(std::move(parameter));
  }

  void fillInPluginDescription(juce::PluginDescription& description) const override { description = ownDescription; }
  const juce::String getName() const override { return ownDescription.name; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override {
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo() &&
           layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
  }
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
    // The default 0.5 gives a gain of 1 and leaves the block unchanged; 0.25 halves it and 1
    // doubles it. The value is read once, so a change during a block is heard from the next one.
    buffer.applyGain(gain->getValue() * 2.0f);
  }
  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor(*this); }
  bool hasEditor() const override { return true; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock& destination) override {
    // The whole state is this one float in the machine's own byte order.
    const float v = gain->getValue();
    destination.replaceAll(&v, sizeof(v));
  }
  void setStateInformation(const void* data, int size) override {
    // Data of another size is ignored and the current gain stays. The copy avoids reading a float
    // through a pointer that may be unaligned.
    if (size == static_cast<int>(sizeof(float))) {
      float v = 0.0f;
      std::memcpy(&v, data, sizeof(v));
      gain->setValue(v);
    }
  }

 private:
  juce::PluginDescription ownDescription;
  GainParameter* gain = nullptr;
};

}  // namespace

juce::PluginDescription AudioUnitTestFormat::describe(const juce::String& name) {
  juce::PluginDescription description;
  description.name = name;
  description.descriptiveName = name;
  description.pluginFormatName = formatName;
  description.category = "Effect";
  description.manufacturerName = "Mixloom Test";
  description.version = "1.0.0";
  // The identifier is written in prefixed form even when the name came from a path, because
  // creation accepts no other form.
  description.fileOrIdentifier = identifierPrefix + name;
  // Derived from the name alone, so the same name gets the same id on each scan and a renamed
  // plug-in gets a new one.
  description.uniqueId = description.deprecatedUid = name.hashCode();
  description.isInstrument = false;
  description.numInputChannels = 2;
  description.numOutputChannels = 2;
  return description;
}

// Judges by the text alone and does not look at the disk. The absolute-path test guards the
// juce::File built after it.
bool AudioUnitTestFormat::fileMightContainThisPluginType(const juce::String& fileOrIdentifier) {
  if (fileOrIdentifier.startsWith(identifierPrefix)) return true;
  return juce::File::isAbsolutePath(fileOrIdentifier) && juce::File(fileOrIdentifier).hasFileExtension(".component");
}

void AudioUnitTestFormat::findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& results,
                                              const juce::String& fileOrIdentifier) {
  if (!fileMightContainThisPluginType(fileOrIdentifier)) return;
  // A path must be an existing directory, as component bundles are; a prefixed identifier needs
  // nothing on disk.
  if (!fileOrIdentifier.startsWith(identifierPrefix) && !juce::File(fileOrIdentifier).isDirectory()) return;
  const auto name = nameFromIdentifier(fileOrIdentifier);
  // A bare prefix has no name behind it and yields no description.
  if (name.isEmpty()) return;
  results.add(new juce::PluginDescription(describe(name)));
}

juce::String AudioUnitTestFormat::getNameOfPluginFromIdentifier(const juce::String& fileOrIdentifier) {
  return nameFromIdentifier(fileOrIdentifier);
}

// Does not check the disk: a prefixed description counts as present even if the directory it was
// found from is gone.
bool AudioUnitTestFormat::doesPluginStillExist(const juce::PluginDescription& description) {
  return description.fileOrIdentifier.startsWith(identifierPrefix);
}

juce::StringArray AudioUnitTestFormat::searchPathsForPlugins(const juce::FileSearchPath& directoriesToSearch,
                                                             bool recursive, bool) {
  juce::StringArray found;
  for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i) {
    for (const auto& entry : juce::RangedDirectoryIterator(directoriesToSearch[i], recursive, "*.component",
                                                           juce::File::findDirectories)) {
      // The folder is dropped, so bundles of the same name in two folders give the same identifier
      // twice.
      found.add(identifierPrefix + entry.getFile().getFileNameWithoutExtension());
    }
  }
  return found;
}

// Calls back before returning, on the caller's thread, with either an instance or an error text.
// Sample rate and block size are not used.
void AudioUnitTestFormat::createPluginInstance(const juce::PluginDescription& description, double, int,
                                               PluginCreationCallback callback) {
  if (description.pluginFormatName != formatName || !description.fileOrIdentifier.startsWith(identifierPrefix)) {
    callback(nullptr, "No compatible plug-in format exists for this plug-in");
    return;
  }
  // Rebuilt from the identifier, so other fields of the passed description, such as an edited
  // name, do not reach the instance.
  auto described = describe(nameFromIdentifier(description.fileOrIdentifier));
  callback(std::make_unique<AudioUnitTestInstance>(std::move(described)), {});
}

AudioPluginFormatManager::AudioPluginFormatManager() {
  // The manager takes ownership of each format added.
  addFormat(new AudioUnitTestFormat());
  addFormat(new juce::VST3PluginFormat());
}
