#pragma once
// Shared by the multi-effect tests: the stand-in bundles, the bundle's own
// control and journal entry points, ZIP presets, test blocks, and scenarios
// run in a forked child so that a crash is seen as such.
#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AudioPlayheadDelay.h"
#include "LogTestSupport.h"

namespace metest {

constexpr int blockSize = 2048;

// The bundle folders built by testing/multieffect.
juce::File testBundle();
juce::File bundleWithoutEntry();
// The shared object inside a bundle folder.
juce::File sharedObjectOf(const juce::File& bundle);

// The test bundle's control and journal functions, resolved through a handle
// of its own (the loader shares the library with the module's handle). The
// bundle is reset on construction.
class Bundle {
 public:
  Bundle();
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  void reset();
  void set(const std::string& key, const std::string& value);
  std::vector<std::string> journal() const;
  // The journal lines that start with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const;
  std::vector<float> input(int call, int channel) const;
  std::vector<float> output(int call, int channel) const;
  std::vector<unsigned char> lastState(bool* present = nullptr) const;

 private:
  void* handle = nullptr;
  void (*resetFn)() = nullptr;
  void (*setFn)(const char*, const char*) = nullptr;
  const char* (*journalFn)() = nullptr;
  const float* (*blockFn)(int, int, int, int*) = nullptr;
  const unsigned char* (*stateFn)(int*) = nullptr;
};

// The value of `key=` in a journal line ("params" gives "427:1:1,62:1:0,...").
std::string field(const std::string& line, const std::string& key);

// A ZIP archive of the entries (name, content), in this order.
juce::MemoryBlock zipOf(const std::vector<std::pair<std::string, std::string>>& entries);
juce::MemoryBlock bytesOf(const std::string& text);

// Deterministic noise in -0.5 .. 0.5, continuing over blocks: sample i of
// block b of channel c is the same for every run.
juce::AudioBuffer<float> noiseBlock(int block);
std::vector<float> channelOf(const juce::AudioBuffer<float>& block, int channel);

// A playhead delay holding the block's playhead at `timeInSamples` (tempo
// 120, quarter notes from the samples), as the lane adds it every block.
void addBlockPlayhead(AudioPlayheadDelay& delay, juce::int64 timeInSamples);

// Runs `scenario` in a forked child; gives whether the child ended normally
// with code 0 and what the scenario returned.
struct ChildRun {
  bool exitedCleanly = false;
  std::string text;
};
ChildRun runInChild(const std::function<std::string()>& scenario);

// Log texts (fourth column) and callers joined one per line, as a child
// hands them back.
std::string describe(const std::vector<mixloom::testing::LineColumns>& lines);

// The logger writing to a scratch file at `level`; the bundle reset.
class MultiEffectTest : public mixloom::testing::LoggerFileTest {
 protected:
  void SetUp() override;
  // Logs from now on at `level`, forgetting the lines so far.
  void useLevel(mixloom::LogLevel level);
  void forgetLog();
  // The lines logged so far whose text starts with `prefix`.
  std::vector<mixloom::testing::LineColumns> logged(const std::string& prefix = "");
  Bundle bundle;
  mixloom::LogLevel currentLevel = mixloom::LogLevel::INFO;
};

}  // namespace metest
