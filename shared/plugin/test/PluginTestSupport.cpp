/*
 * Supplies the hosted plug-in tests with message pumping, scans of the test bundles, impulse
 * blocks, playheads and log lookups. Asynchronous results appear while one of the two pump
 * functions runs on the main thread. The block helpers share one format, stereo with 2048 samples,
 * and the playhead counts at 44100 Hz, so sample positions can be compared across them.
 */
#include "PluginTestSupport.h"

namespace mixloom::testing {

void JuceEnvironment::SetUp() { initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
void JuceEnvironment::TearDown() { initialiser.reset(); }

// The condition is checked before the clock, so one that already holds returns true without
// dispatching anything, even with a timeout of 0.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
  while (!done()) {
    if (juce::Time::getMillisecondCounterHiRes() > end) return false;
    // With true the dispatcher returns at once when nothing is pending, so the timeout is looked
    // at again; the short sleep keeps the loop from spinning.
    if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
  }
  return true;
}

void pumpFor(int ms) {
  const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
  while (juce::Time::getMillisecondCounterHiRes() < end)
    if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
}

juce::File testBundle(const juce::String& productName) {
  return juce::File(MIXLOOM_TEST_PLUGIN_DIR).getChildFile(productName + ".vst3");
}

// A bundle with no type or several records a failure but does not stop the test. With none found,
// the caller continues with an empty description.
juce::PluginDescription describeTestPlugin(const juce::String& productName) {
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, testBundle(productName).getFullPathName());
  EXPECT_EQ(found.size(), 1) << productName;
  return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

// The position must be below 2048, as setSample does not check it in release builds.
juce::AudioBuffer<float> impulseBlock(int position) {
  juce::AudioBuffer<float> block(2, 2048);
  block.clear();
  if (position >= 0) {
    block.setSample(0, position, 1.0f);
    block.setSample(1, position, 1.0f);
  }
  return block;
}

// Just the first block carries the impulse and later ones are silent, so a peak there is delayed
// sound. An impulse at 100 delayed by 2048 is found at sample 100 of block 1, giving 2148. Both
// channels must peak at the same sample, and all blocks are processed even after a hit.
int firstPeak(const std::function<void(juce::AudioBuffer<float>&)>& process, int impulseAt, int blocks) {
  int found = -1;
  for (int b = 0; b < blocks; ++b) {
    auto block = impulseBlock(b == 0 ? impulseAt : -1);
    process(block);
    for (int s = 0; s < block.getNumSamples() && found < 0; ++s)
      if (std::abs(block.getSample(0, s)) > 0.5f && std::abs(block.getSample(1, s)) > 0.5f) found = b * 2048 + s;
  }
  return found;
}

AudioPlayhead playheadAt(juce::int64 timeInSamples) {
  AudioPlayhead playhead;
  playhead.position.setIsPlaying(true);
  playhead.position.setTimeInSamples(timeInSamples);
  // Derived from the sample count so that both times agree: 22050 samples give 0.5 s.
  playhead.position.setTimeInSeconds(static_cast<double>(timeInSamples) / 44100.0);
  playhead.position.setBpm(120.0);
  return playhead;
}

std::vector<LineColumns> singleLineEntries(const std::string& path) {
  theLogger().WriteToFile(true);
  std::vector<LineColumns> entries;
  for (const auto& line : readLines(path)) {
    // Parses each line alone; a line that is no entry by itself yields nothing and is dropped.
    auto columns = columnsOf({line});
    if (!columns.empty()) entries.push_back(std::move(columns.front()));
  }
  return entries;
}

int countEntries(const std::string& path, LogLevel level, const std::string& text) {
  const std::string name(logLevelName(level));
  int count = 0;
  for (const auto& line : singleLineEntries(path))
    if (line.level == name && line.text == text) ++count;
  return count;
}

}  // namespace mixloom::testing
