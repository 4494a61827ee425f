// One source for every test plug-in; the build picks the kind and latency.
//   gain        stereo in and out; gain, invert, mode and steps parameters plus
//               names a host must filter; delays its output by its latency
//   mono        mono in and out only
//   sidechain   stereo in and out with a stereo side-chain input
//   instrument  no input, stereo out
//   crash       crashes while it is being constructed
#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <vector>

#ifndef MIXLOOM_TEST_PLUGIN_LATENCY
// The build sets the delay as a whole number of samples; the fallback 0 makes processBlock pass
// samples on without touching the delay line.
#define MIXLOOM_TEST_PLUGIN_LATENCY 0
#endif

namespace {

// The caller inside the processor class supplies BusesProperties, so this free function need not
// name that nested type. The choice made here has to agree with isBusesLayoutSupported, which
// tests the same kind macros.
template <typename Properties>
Properties makeBuses() {
  Properties buses;
#if defined(MIXLOOM_TEST_PLUGIN_KIND_MONO)
  buses = buses.withInput("Input", juce::AudioChannelSet::mono(), true)
              .withOutput("Output", juce::AudioChannelSet::mono(), true);
#elif defined(MIXLOOM_TEST_PLUGIN_KIND_INSTRUMENT)
  buses = buses.withOutput("Output", juce::AudioChannelSet::stereo(), true);
#elif defined(MIXLOOM_TEST_PLUGIN_KIND_SIDECHAIN)
  // Input buses are numbered in the order they are added: the side-chain comes second and so is
  // input bus 1, the index isBusesLayoutSupported asks for.
  buses = buses.withInput("Input", juce::AudioChannelSet::stereo(), true)
              .withOutput("Output", juce::AudioChannelSet::stereo(), true)
              .withInput("Sidechain", juce::AudioChannelSet::stereo(), true);
#else
  buses = buses.withInput("Input", juce::AudioChannelSet::stereo(), true)
              .withOutput("Output", juce::AudioChannelSet::stereo(), true);
#endif
  return buses;
}

// Only gain and invert reach the audio; the others exist for a host to list, set and save.
// Defaults differ from the range ends where possible: mode starts at index 1, "Warm", and steps at
// 3, which a host sees as 0.3 on its 0 to 1 scale.
juce::AudioProcessorValueTreeState::ParameterLayout makeParameters() {
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"gain", 1}, "Gain",
                                                         juce::NormalisableRange<float>(0.0f, 2.0f), 1.0f));
  layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"invert", 1}, "Invert", false));
  layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{"mode", 1}, "Mode",
                                                          juce::StringArray{"Clean", "Warm", "Hot"}, 1));
  layout.add(std::make_unique<juce::AudioParameterInt>(juce::ParameterID{"steps", 1}, "Steps", 0, 10, 3));
  // Names a host hides from its users, next to look-alikes it must keep.
  layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"internal", 1}, "iNtErNaL",
                                                         juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f));
  layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"cc7", 1}, "MIDI CC 7",
                                                         juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f));
  layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"cc8", 1}, "midi cc 8",
                                                         juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f));
  return layout;
}

class TestProcessor : public juce::AudioProcessor {
 public:
  TestProcessor() : juce::AudioProcessor(makeBuses<BusesProperties>()), state(*this, nullptr, "TestPluginState", makeParameters()) {
#if defined(MIXLOOM_TEST_PLUGIN_KIND_CRASH)
    // The base class and the parameter state are already built here, but no latency has been
    // reported yet.
    std::raise(SIGSEGV);
#endif
    // These pointers refer to atomics held by the parameter state and carry real units, so gain
    // reads 0 to 2 rather than 0 to 1. The IDs must match those in makeParameters, since an
    // unknown ID gives null and processBlock dereferences without a check.
    gain = state.getRawParameterValue("gain");
    invert = state.getRawParameterValue("invert");
    setLatencySamples(MIXLOOM_TEST_PLUGIN_LATENCY);
  }

  const juce::String getName() const override { return JucePlugin_Name; }

  bool isBusesLayoutSupported(const BusesLayout& layouts) const override {
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
#if defined(MIXLOOM_TEST_PLUGIN_KIND_MONO)
    return in == juce::AudioChannelSet::mono() && out == juce::AudioChannelSet::mono();
#elif defined(MIXLOOM_TEST_PLUGIN_KIND_INSTRUMENT)
    return in.isDisabled() && out == juce::AudioChannelSet::stereo();
#elif defined(MIXLOOM_TEST_PLUGIN_KIND_SIDECHAIN)
    const auto side = layouts.getChannelSet(true, 1);
    // The side-chain may be switched off or narrowed to mono, while the main buses stay strictly
    // stereo.
    return in == juce::AudioChannelSet::stereo() && out == juce::AudioChannelSet::stereo() &&
           (side.isDisabled() || side == juce::AudioChannelSet::mono() || side == juce::AudioChannelSet::stereo());
#else
    return in == juce::AudioChannelSet::stereo() && out == juce::AudioChannelSet::stereo();
#endif
  }

  // Sample rate and block size don't matter because the delay is counted in samples. Every call
  // starts again from silence, and the allocation happens here so that processBlock needs none.
  void prepareToPlay(double, int) override {
    const int channels = juce::jmax(getTotalNumInputChannels(), getTotalNumOutputChannels());
    // The extra slot keeps each line non-empty at latency 0; the position wraps at the latency, so
    // that slot is never used.
    delayLine.assign(static_cast<size_t>(channels), std::vector<float>(MIXLOOM_TEST_PLUGIN_LATENCY + 1, 0.0f));
    delayPosition = 0;
  }
  void releaseResources() override {}

  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
    // Both parameters are read once per block, so a change takes effect at the next block. With
    // gain 1.5 and invert on, the factor is -1.5 and a sample of 0.2 leaves as -0.3.
    const float factor = gain->load() * (invert->load() >= 0.5f ? -1.0f : 1.0f);
    const int outputs = getMainBusNumOutputChannels();
    const int latency = MIXLOOM_TEST_PLUGIN_LATENCY;
    // Before prepareToPlay there are no lines to index, so the block is left as it came.
    if (delayLine.size() < static_cast<size_t>(outputs)) return;
    for (int s = 0; s < buffer.getNumSamples(); ++s) {
      for (int ch = 0; ch < outputs && ch < buffer.getNumChannels(); ++ch) {
        const float in = buffer.getSample(ch, s);
        float out = in;
        if (latency > 0) {
          auto& line = delayLine[static_cast<size_t>(ch)];
          // Reading before overwriting gives the exact delay: at latency 3, the sample stored in
          // slot 0 at step 0 comes out when the position returns there at step 3.
          out = line[static_cast<size_t>(delayPosition)];
          line[static_cast<size_t>(delayPosition)] = in;
        }
#if defined(MIXLOOM_TEST_PLUGIN_KIND_INSTRUMENT)
        // Whatever the buffer held on entry is overwritten, so the instrument is silent and MIDI
        // has no effect.
        out = 0.0f;
#endif
        buffer.setSample(ch, s, out * factor);
      }
      // All channels share one position, so it moves only after the channel loop. The lower bound
      // of 1 keeps the divisor nonzero in builds with latency 0.
      if (latency > 0) delayPosition = (delayPosition + 1) % juce::jmax(1, latency);
    }
  }

  bool hasEditor() const override { return true; }
  juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor(*this); }

  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return JucePlugin_WantsMidiInput != 0; }
  bool producesMidi() const override { return false; }

  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return "Default"; }
  void changeProgramName(int, const juce::String&) override {}

  void getStateInformation(juce::MemoryBlock& destination) override {
    if (auto xml = state.copyState().createXml()) copyXmlToBinary(*xml, destination);
  }
  // Data that doesn't decode to XML, or whose root tag differs from the state's type, leaves the
  // current parameters unchanged.
  void setStateInformation(const void* data, int size) override {
    if (auto xml = getXmlFromBinary(data, size))
      if (xml->hasTagName(state.state.getType())) state.replaceState(juce::ValueTree::fromXml(*xml));
  }

 private:
  juce::AudioProcessorValueTreeState state;
  std::atomic<float>* gain = nullptr;
  std::atomic<float>* invert = nullptr;
  std::vector<std::vector<float>> delayLine;
  int delayPosition = 0;
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestProcessor(); }
