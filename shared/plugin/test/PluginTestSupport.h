#pragma once
// Shared by the tests of hosted plug-ins: the framework's message thread on
// the test's main thread, a pump for its message loop, the descriptions of the
// VST3 test bundles and impulse blocks.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <string>

#include "AudioPlayhead.h"
#include "LogTestSupport.h"

namespace juce {
// The framework's dispatcher of one message on this platform's loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace mixloom::testing {

// Keeps the framework initialised (message thread = this thread) for the
// whole test program; register it once with AddGlobalTestEnvironment.
class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

// Dispatches pending messages until `done` holds or `timeoutMs` passed;
// returns whether `done` held.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Dispatches whatever is pending for about `ms`.
void pumpFor(int ms);

// The bundle of a test plug-in by its product name ("Mixloom Test Gain").
juce::File testBundle(const juce::String& productName);
// The description a VST3 scan gives for that bundle; fails the test when
// there is none.
juce::PluginDescription describeTestPlugin(const juce::String& productName);

// A stereo block of 2048 samples, silent but for 1 at `position` in both
// channels (none when position is negative).
juce::AudioBuffer<float> impulseBlock(int position);
// The first sample index >= 0 whose magnitude exceeds 0.5 across `blocks`
// consecutive blocks processed by `process`, or -1.
int firstPeak(const std::function<void(juce::AudioBuffer<float>&)>& process, int impulseAt, int blocks);

AudioPlayhead playheadAt(juce::int64 timeInSamples);

// After a write pass, the columns of every line of the log file at `path` that
// is a whole single-line entry; the continuation lines of multi-line texts
// (a description's XML) are passed over.
std::vector<LineColumns> singleLineEntries(const std::string& path);

// How many of those entries have `level` and exactly `text`.
int countEntries(const std::string& path, LogLevel level, const std::string& text);

}  // namespace mixloom::testing
