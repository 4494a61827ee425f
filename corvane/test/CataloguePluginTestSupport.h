#pragma once
// A private home, plug-in data directory and plug-in folder per test, with
// the machine's own VST3 folders switched off, and copies of the VST3 test
// bundles placed where a test wants them.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <string>
#include <vector>

#include "LogTestSupport.h"

// Runs the statement in a child process that must die of a segmentation
// fault (the crashing test bundle raises one). Children leave with _exit:
// a forked child must not run the exit handlers of plug-in modules that the
// parent loaded. The sanitizers catch the signal themselves, report the
// fault and exit instead of dying by it: the address sanitizer with 1, the
// thread sanitizer with 66.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_EXPECT_SEGV(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(1), "SEGV")
#elif defined(__SANITIZE_THREAD__)
#define CORVANE_EXPECT_SEGV(statement) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(66), "ThreadSanitizer: SEGV")
#else
#define CORVANE_EXPECT_SEGV(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

namespace corvane::testing {

class CatalogueTest : public mixloom::testing::LoggerFileTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies the test bundle of that product name into `folder` (created
  // when missing) under `bundleName` (the product name when empty).
  juce::File installBundle(const juce::String& productName, const juce::File& folder,
                           const juce::String& bundleName = {});
  // The lines logged since initialize, as (level, text).
  std::vector<std::pair<std::string, std::string>> logged();

  mixloom_test::TempFolder home;
  juce::File dataDir;
  juce::File plugins;

 private:
  std::string savedHome;
};

// Whether any logged line has this text.
bool hasText(const std::vector<std::pair<std::string, std::string>>& lines, const std::string& text);

}  // namespace corvane::testing
