/*
 * Drives MultiEffectModule against an instrumented VST3 test bundle and checks the calls it makes,
 * the audio it returns and the lines it logs. The `bundle` object steers the plug-in through
 * string settings such as "latency" or "fail", and hands back its journal of calls and the audio
 * of each process call. Settings are made before the step they should affect, and the journal and
 * log are read afterwards. Most audio tests open the bundle, create an instance, set slot values
 * and push numbered noise blocks through the module, then rebuild the expected output sample by
 * sample. Scenarios that could crash the host or need an unopened bundle run in a child process,
 * which returns its findings as text for the parent to check.
 */
#include "MultiEffectModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "MultiEffectTestSupport.h"

namespace {

using metest::field;
using metest::MultiEffectTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Length in samples of the fade at the end of a block when an instance is switched on or off. In a
// block of 2048 it starts at sample 1828.
constexpr int ramp = 220;

class MultiEffectModuleTest : public MultiEffectTest {
 protected:
  // A module with the test bundle opened and one instance.
  MultiEffectModule::Instance* openWithInstance() {
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. The
    // helper therefore carries on after a failure and can return null, so callers assert on the
    // pointer before using it.
    EXPECT_TRUE(module->open(metest::testBundle()));
    MultiEffectModule::Instance* instance = module->createInstance();
    EXPECT_NE(instance, nullptr);
    return instance;
  }

  // Processes block b of the noise signal at its position and returns it.
  juce::AudioBuffer<float> processBlock(int b, bool expectOk = true) {
    juce::AudioBuffer<float> block = metest::noiseBlock(b);
    // The playhead has to be queued before process, which takes its position from this object. The
    // cast comes first so that the product is computed in 64 bits; block 2 starts at 2 * 2048 =
    // 4096.
    metest::addBlockPlayhead(playheads, static_cast<juce::int64>(b) * metest::blockSize);
    EXPECT_EQ(module->process(block, playheads), expectOk);
    return block;
  }

  std::vector<std::string> processCalls() const { return bundle.calls("processor#1.process"); }

  // Kept for the whole test, because delayed playheads of one block depend on what earlier blocks
  // left here.
  AudioPlayheadDelay playheads;
  // Held by pointer so that a test can destroy the module early to see its teardown, or replace it
  // with a new one for the next case.
  std::unique_ptr<MultiEffectModule> module = std::make_unique<MultiEffectModule>();
};

// Pins the complete call order. Buses are arranged and activated before processing is set up, and
// the component is active before the controller is created. On the way down, processing stops
// before the component is deactivated, both objects are terminated before either is destroyed, and
// the factory goes last.
TEST_F(MultiEffectModuleTest, SetsUpProcessesAndTearsDownInTheVst3Order) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  processBlock(0);
  // Destroying the module here puts the teardown calls into the journal before it is compared.
  module.reset();
  EXPECT_THAT(bundle.journal(),
              ElementsAre("factory.entry", "factory.createInstance component", "component#1.initialize host=Mixloom",
                          "processor#1.setBusArrangements in=1:3 out=1:3", "component#1.activateBus 0 0 0 1",
                          "component#1.activateBus 0 1 0 1", "processor#1.setupProcessing 0 0 2048 44100",
                          "component#1.setActive 1", "factory.createInstance controller",
                          "controller#1.initialize host=Mixloom", "processor#1.setProcessing 1",
                          ::testing::StartsWith("processor#1.process call=0 samples=2048 "),
                          "processor#1.setProcessing 0", "component#1.setActive 0", "controller#1.terminate",
                          "component#1.terminate", "controller#1.destroyed", "component#1.destroyed",
                          "factory.release"));
}

TEST_F(MultiEffectModuleTest, OpensABundleFolderOrItsSharedObjectOnceForTheProcess) {
  ASSERT_TRUE(module->open(metest::sharedObjectOf(metest::testBundle())));
  MultiEffectModule second;
  // The message about an already configured module is logged at DEBUG, so the level has to be
  // lowered before the second open.
  useLevel(mixloom::LogLevel::DEBUG);
  // The path does not exist, yet open succeeds: once the bundle is open in the process, the
  // argument of a later open has no effect.
  EXPECT_TRUE(second.open(juce::File("/nowhere/else.vst3")));
  EXPECT_THAT(logged("Multi Effect"), ElementsAre(mixloom::testing::LineColumns{
                                          "DEBUG", "main", "MultiEffectModule::open",
                                          "Multi Effect module is already configured"}));
  // The second module can create instances although its own open loaded nothing, and the bundle's
  // entry has still run only once.
  EXPECT_NE(second.createInstance(), nullptr);
  EXPECT_EQ(bundle.calls("factory.entry").size(), 1u);
}

// Each opening runs in a child of its own: the bundle stays open for the
// process once a module has opened it.
TEST_F(MultiEffectModuleTest, FailedOpeningsLeaveTheBundleUnconfigured) {
  struct Case {
    const char* what;
    // A function rather than a ready path, so that anything the case has to create on disk is made
    // inside the child, just before opening.
    std::function<juce::File()> file;
    bool nullFactory;
    const char* error;
  };
  // The errors tell three stages apart: the library cannot be opened, it opens but has no factory
  // entry, or the entry exists and returns null.
  const Case cases[] = {
      {"missing file", [] { return juce::File("/nonexistent/Missing.vst3"); }, false,
       "Failed to open MultiEffects module"},
      {"bundle folder without its shared object",
       [this] {
         const juce::File folder(scratch.path("Hollow.vst3"));
         folder.getChildFile("Contents").createDirectory();
         return folder;
       },
       false, "Failed to open MultiEffects module"},
      {"empty path: the running program", [] { return juce::File(); }, false,
       "Failed to obtain factory for MultiEffects"},
      {"bundle without the entry", [] { return metest::bundleWithoutEntry(); }, false,
       "Failed to obtain factory for MultiEffects"},
      {"entry returning null", [] { return metest::testBundle(); }, true, "Failed to assign factory for MultiEffects"},
  };
  for (const Case& c : cases) {
    const metest::ChildRun run = metest::runInChild([&] {
      if (c.nullFactory) bundle.set("nullFactory", "1");
      const bool opened = module->open(c.file());
      // After a refused open, createInstance must return null and log its own error instead of
      // reaching for a factory that was never set.
      MultiEffectModule::Instance* made = module->createInstance();
      // A second module tries again, and the real bundle then opens.
      bundle.reset();
      MultiEffectModule retry;
      // A failed attempt must not count as the one opening for the process, or this module would
      // be told that it is already configured and would have no factory.
      const bool retried = retry.open(metest::testBundle());
      // The outcome crosses the process boundary as text: one line with three words, followed by
      // the log. The parent looks for "refused none retried" and the log lines.
      return std::string(opened ? "opened" : "refused") + (made ? " made" : " none") +
             (retried ? " retried" : " stuck") + "\n" + metest::describe(linesLogged());
    });
    // Checked first, since the text of a child that crashed says nothing about the case.
    ASSERT_TRUE(run.exitedCleanly) << c.what;
    EXPECT_THAT(run.text, ::testing::StartsWith("refused none retried\n")) << c.what;
    EXPECT_THAT(run.text, HasSubstr("ERROR|MultiEffectModule::open|" + std::string(c.error) + "\n")) << c.what;
    EXPECT_THAT(run.text,
                HasSubstr("ERROR|MultiEffectModule::createInstance|Cannot create MultiEffect, factory was not "
                          "configured correctly\n"))
        << c.what;
    EXPECT_THAT(run.text, HasSubstr("INFO |MultiEffectModule::open|Succesfully configured multi effect module"))
        << c.what;
  }
}

// A bundle whose set-up calls fail: each case in a child, since a host that
// mishandles the failure would crash.
TEST_F(MultiEffectModuleTest, FailedSetUpStepsUndoWhatWasDone) {
  struct Case {
    const char* key;
    const char* value;
    std::vector<std::string> tail;  // the journal after the failing call
  };
  const std::vector<std::string> terminated{"component#1.terminate", "component#1.destroyed"};
  // A step that failed itself is not undone. A failing setActive is followed by terminate but no
  // setActive 0, and a failing initialize by destruction without terminate. When the controller
  // cannot be created, the component was already active, so setActive 0 comes first.
  const Case cases[] = {
      {"fail", "factory.createInstance", {"factory.createInstance component"}},
      {"fail", "processor.queryInterface", {"factory.createInstance component", "component#1.destroyed"}},
      {"fail", "component.initialize", {"component#1.initialize host=Mixloom", "component#1.destroyed"}},
      {"fail", "component.activateBus", {"component#1.activateBus 0 0 0 1", "component#1.terminate", "component#1.destroyed"}},
      {"fail", "processor.setupProcessing",
       {"processor#1.setupProcessing 0 0 2048 44100", "component#1.terminate", "component#1.destroyed"}},
      {"fail", "component.setActive", {"component#1.setActive 1", "component#1.terminate", "component#1.destroyed"}},
      {"fail", "controller.create",
       {"factory.createInstance controller", "component#1.setActive 0", "component#1.terminate",
        "component#1.destroyed"}},
      {"fail", "controller.initialize",
       {"controller#1.initialize host=Mixloom", "component#1.setActive 0", "component#1.terminate",
        "controller#1.destroyed", "component#1.destroyed"}},
      {"classes", "1", {"component#1.setActive 1", "component#1.setActive 0", "component#1.terminate", "component#1.destroyed"}},
  };
  for (const Case& c : cases) {
    const metest::ChildRun run = metest::runInChild([&] {
      // Set before opening and creating, so that the failure is in place when the set-up sequence
      // reaches the call.
      bundle.set(c.key, c.value);
      module->open(metest::testBundle());
      const bool made = module->createInstance() != nullptr;
      std::string text = made ? "made\n" : "none\n";
      // The journal is read while the module is still alive, so any teardown lines in it come from
      // the failed createInstance and not from the destructor.
      for (const std::string& line : bundle.journal()) text += line + "\n";
      // The "--" line marks the end of the journal. Matching a tail together with it proves that
      // the tail is the last thing that happened, not just something found in the middle.
      return text + "--\n" + metest::describe(linesLogged());
    });
    ASSERT_TRUE(run.exitedCleanly) << c.value;
    std::string tail;
    for (const std::string& line : c.tail) tail += line + "\n";
    EXPECT_THAT(run.text, ::testing::StartsWith("none\n")) << c.value;
    EXPECT_THAT(run.text, HasSubstr(tail + "--\n")) << c.value << "\n" << run.text;
    // This wording also shows that the module did have a factory: without one, createInstance logs
    // that the factory was not configured correctly.
    EXPECT_THAT(run.text, HasSubstr("ERROR|MultiEffectModule::createInstance|Failed to create MultiEffect\n"))
        << c.value;
  }
}

TEST_F(MultiEffectModuleTest, AFactoryWithoutClassesSaysSo) {
  bundle.set("classes", "0");
  module->open(metest::testBundle());
  // Drops the lines logged while opening, so that the exact match below covers createInstance
  // alone.
  forgetLog();
  EXPECT_EQ(module->createInstance(), nullptr);
  EXPECT_THAT(logged(), ElementsAre(mixloom::testing::LineColumns{"ERROR", "main", "VST3Helpers::createInstance",
                                                                  "Failed to create MultiEffect instance, no classes "
                                                                  "available"},
                                    mixloom::testing::LineColumns{"ERROR", "main", "MultiEffectModule::createInstance",
                                                                  "Failed to create MultiEffect"}));
}

// When one object is both component and controller, the factory is asked for a single object, and
// parameters still reach the controller side of it.
TEST_F(MultiEffectModuleTest, ASingleComponentBundleIsItsOwnController) {
  bundle.set("singleComponent", "1");
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_THAT(bundle.calls("factory.createInstance"), ElementsAre("factory.createInstance component"));
  EXPECT_TRUE(module->setParameter(instance, 0, 0.5f));
  // Slot 0 is parameter 62 in the bundle.
  EXPECT_THAT(bundle.calls("controller#1.setParamNormalized"), ElementsAre("controller#1.setParamNormalized 62 0.5"));
}

// Slots 0 to 7 map to the ids 62 to 69, so slot 3 is 65. Slot 8 is the on switch and is sent as a
// bypass under id 427, inverted: 0.75 goes out as 0.25, and 0 as 1.
TEST_F(MultiEffectModuleTest, SlotsMapOntoTheBundleParameters) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(module->setParameter(instance, 8, 0.75f));
  EXPECT_TRUE(instance->enabled);
  EXPECT_TRUE(module->setParameter(instance, 8, 0.0f));
  EXPECT_FALSE(instance->enabled);
  EXPECT_TRUE(module->setParameter(instance, 3, 0.5f));
  EXPECT_THAT(bundle.calls("controller#1.setParamNormalized"),
              ElementsAre("controller#1.setParamNormalized 427 0.25", "controller#1.setParamNormalized 427 1",
                          "controller#1.setParamNormalized 65 0.5"));

  MultiEffectModule other;
  // An instance that no module created. Together with null and an instance owned by another
  // module, it shows that setParameter accepts only instances of the module it is called on.
  MultiEffectModule::Instance stranger;
  EXPECT_FALSE(module->setParameter(nullptr, 0, 1.0f));
  EXPECT_FALSE(module->setParameter(&stranger, 0, 1.0f));
  EXPECT_FALSE(other.setParameter(instance, 0, 1.0f));
  // A controller that refuses the value makes setParameter return false as well.
  bundle.set("fail", "controller.setParamNormalized");
  EXPECT_FALSE(module->setParameter(instance, 0, 1.0f));
}

// The parameters are sent again with each block, not only after a change, so the second block
// carries the same list as the first.
TEST_F(MultiEffectModuleTest, EveryBlockCarriesTheNineParametersAsOnePointEach) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  module->setParameter(instance, 8, 0.75f);
  module->setParameter(instance, 0, 0.125f);
  module->setParameter(instance, 7, 1.0f);
  processBlock(0);
  processBlock(1);
  const auto calls = processCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const std::string& call : calls) {
    // Each entry reads id:points:value. The bypass comes first with 1 - 0.75 = 0.25, then the ids
    // 62 to 69 in slot order, with 0 for the slots that were not set.
    EXPECT_EQ(field(call, "params"), "427:1:0.25,62:1:0.125,63:1:0,64:1:0,65:1:0,66:1:0,67:1:0,68:1:0,69:1:1");
    // One past the last queue is no queue.
    EXPECT_EQ(field(call, "beyond"), "null");
  }
  // The second block starts where the first ended, at 1 * 2048.
  EXPECT_EQ(field(calls[1], "projectSamples"), "2048");
  EXPECT_EQ(field(calls[1], "tempo"), "120");
  EXPECT_EQ(field(calls[1], "timeSig"), "4/4");
  using PC = Steinberg::Vst::ProcessContext;
  // The flags must match exactly: a flag for a field that was not filled would be as wrong as a
  // missing one.
  EXPECT_EQ(field(calls[1], "state"), std::to_string(PC::kPlaying | PC::kTimeSigValid | PC::kTempoValid |
                                                     PC::kProjectTimeMusicValid));
}

// Switching on fades the processor's input in over its first 220 samples and
// the wet signal in over the last 220 of the block.
TEST_F(MultiEffectModuleTest, SwitchingOnFadesFromDryToWet) {
  bundle.set("latency", "300");
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  // The reported latency is the instance's own 300 samples even while it is switched off, because
  // the dry path is delayed by the same amount.
  EXPECT_EQ(module->getLatency(), 300);
  processBlock(0);
  // Switched on between two blocks, so block 1 is the block of transition and block 0 supplies the
  // delayed dry signal for its start.
  module->setParameter(instance, 8, 1.0f);
  const juce::AudioBuffer<float> out = processBlock(1);

  const auto calls = processCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The comma is part of the comparison, so that a value such as 0.25 cannot pass as 0.
  EXPECT_EQ(field(calls[1], "params").substr(0, 8), "427:1:0,");
  const juce::AudioBuffer<float> in0 = metest::noiseBlock(0), in1 = metest::noiseBlock(1);
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> fed = bundle.input(1, c);
    const std::vector<float> wet = bundle.output(1, c);
    ASSERT_EQ(fed.size(), 2048u);
    EXPECT_EQ(fed[0], 0.0f);
    // The input gain at sample i is i / 220: 0 at the first sample, 219/220 at sample 219 and full
    // level from sample 220 on.
    EXPECT_FLOAT_EQ(fed[219], in1.getSample(c, 219) * 219.0f / 220.0f);
    EXPECT_EQ(fed[220], in1.getSample(c, 220));
    for (int i = 0; i < 2048; ++i) {
      // The dry path is the input delayed by the latency of 300.
      const float dry = i < 300 ? in0.getSample(c, 2048 - 300 + i) : in1.getSample(c, i - 300);
      // Negative before the last 220 samples, where the output is still all dry. Sample 1828 gives
      // j = 0, and sample 2047 gives j = 219.
      const int j = i - (2048 - ramp);
      // The gain ends at 219/220, so the output is fully wet only from the next block on.
      const float wetGain = j < 0 ? 0.0f : j / 220.0f;
      // A tolerance instead of equality, because the mix may be rounded differently depending on
      // the order in which its terms are computed.
      ASSERT_NEAR(out.getSample(c, i), wet[i] * wetGain + dry * (1.0f - wetGain), 1e-6f) << c << ":" << i;
    }
  }
}

TEST_F(MultiEffectModuleTest, SwitchingOffFadesToDryAndBypassesTheBundleFromTheNextBlock) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  module->setParameter(instance, 8, 1.0f);
  processBlock(0);
  // A second block after switching on, so that the fade-in is over and block 2 starts fully wet.
  processBlock(1);
  module->setParameter(instance, 8, 0.0f);
  const juce::AudioBuffer<float> off = processBlock(2);
  const juce::AudioBuffer<float> after = processBlock(3);

  const auto calls = processCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(field(calls[1], "params").substr(0, 8), "427:1:0,");
  // The plug-in has to keep processing in this block, since its output is what the fade starts
  // from. The bypass goes out one block later.
  EXPECT_EQ(field(calls[2], "params").substr(0, 8), "427:1:0,") << "the block of switching off still processes";
  EXPECT_EQ(field(calls[3], "params").substr(0, 8), "427:1:1,");
  const juce::AudioBuffer<float> in2 = metest::noiseBlock(2), in3 = metest::noiseBlock(3);
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> wet = bundle.output(2, c);
    for (int i = 0; i < 2048; ++i) {
      const int j = i - (2048 - ramp);
      // The mirror of the fade-in: full wet up to sample 1828, then down to 1/220 at the last
      // sample.
      const float wetGain = j < 0 ? 1.0f : 1.0f - j / 220.0f;
      ASSERT_NEAR(off.getSample(c, i), wet[i] * wetGain + in2.getSample(c, i) * (1.0f - wetGain), 1e-6f)
          << c << ":" << i;
    }
    // Equality is exact here: once bypassed, the block passes through without any arithmetic on
    // its samples.
    EXPECT_EQ(metest::channelOf(after, c), metest::channelOf(in3, c));
  }
  EXPECT_THAT(logged("isEnabled"), IsEmpty());
}

// A slot value in (0, 0.5] is on, though the bypass it sends reads at least
// 0.5: the bypass stays as set instead of flipping every block.
TEST_F(MultiEffectModuleTest, AnOnValueAtOrBelowHalfKeepsItsBypassSteady) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  // The slot counts as on for any value above 0, while the bypass sent is 1 - 0.3 = 0.7.
  module->setParameter(instance, 8, 0.3f);
  for (int b = 0; b < 4; ++b) processBlock(b);
  const auto calls = processCalls();
  ASSERT_EQ(calls.size(), 4u);
  // Ten characters take in the comma after the value, so the bypass must read 0.7 with no further
  // digits.
  for (const std::string& call : calls) EXPECT_EQ(field(call, "params").substr(0, 10), "427:1:0.7,") << call;
  EXPECT_THAT(logged("isEnabled"), IsEmpty());
}

// Switching off delays the bypass by one block. Block 1 fades out and still sends 0, so switching
// on again before block 2 has to cancel the bypass that would have gone out then.
TEST_F(MultiEffectModuleTest, SwitchedBackOnBeforeTheBypassWentOutKeepsProcessing) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  module->setParameter(instance, 8, 1.0f);
  processBlock(0);
  module->setParameter(instance, 8, 0.0f);
  processBlock(1);
  module->setParameter(instance, 8, 1.0f);
  processBlock(2);
  const auto calls = processCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(field(calls[2], "params").substr(0, 8), "427:1:0,");
}

// The instance is never switched on, so the output is the dry path alone: the input, late by the
// latency. The cases range from no delay over exactly one block to more than two blocks.
TEST_F(MultiEffectModuleTest, TheDryPathFollowsTheLatencyUpToAndIncludingTheLineSize) {
  struct Case {
    int latency;
  };
  for (const Case c : {Case{0}, Case{300}, Case{2048}, Case{5000}}) {
    bundle.reset();
    // Set after the reset, which would clear it, and before the new module opens the bundle and
    // creates its instance.
    bundle.set("latency", std::to_string(c.latency));
    module = std::make_unique<MultiEffectModule>();
    ASSERT_NE(openWithInstance(), nullptr);
    EXPECT_EQ(module->getLatency(), c.latency);
    std::vector<float> in, out;
    // Four blocks give 8192 samples, enough for the longest latency: with 5000, input sample 0
    // comes out at index 904 of block 2.
    for (int b = 0; b < 4; ++b) {
      const juce::AudioBuffer<float> block = processBlock(b);
      const auto source = metest::channelOf(metest::noiseBlock(b), 1);
      const auto result = metest::channelOf(block, 1);
      in.insert(in.end(), source.begin(), source.end());
      out.insert(out.end(), result.begin(), result.end());
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The first samples, as many as the latency, are silence, since nothing was fed before them.
      // With 300, output 300 is input 0.
      const float expected = static_cast<int>(i) < c.latency ? 0.0f : in[i - static_cast<std::size_t>(c.latency)];
      ASSERT_EQ(out[i], expected) << "latency " << c.latency << " at " << i;
    }
    // The total belongs to one block and does not grow with their number: after four blocks at 300
    // it is 300, not 1200.
    EXPECT_EQ(playheads.accumulatedLatency, c.latency);
  }
}

TEST_F(MultiEffectModuleTest, ALatencyDropRestartsTheDryPathSilent) {
  bundle.set("latency", "300");
  ASSERT_NE(openWithInstance(), nullptr);
  processBlock(0);
  // Changed while the instance is in use; getLatency has to notice it without a new instance.
  bundle.set("latency", "0");
  EXPECT_EQ(module->getLatency(), 0);
  const juce::AudioBuffer<float> block = processBlock(1);
  // The block equals its own input, so nothing of the 300 samples held back from block 0 leaks
  // into it.
  EXPECT_EQ(metest::channelOf(block, 0), metest::channelOf(metest::noiseBlock(1), 0));
  // The largest unsigned 32-bit value, which would be negative as an int. It is limited instead
  // and reported once.
  bundle.set("latency", "4294967295");
  EXPECT_EQ(module->getLatency(), static_cast<int>(MultiEffectModule::largestLatency));
  EXPECT_THAT(logged("MultiEffect latency is out of range: 4294967295 samples, limited to 441000").size(), 1u);
}

// Latencies add up along the chain, and each instance must see the song position of the audio it
// is given, which is late by the latency of the instances before it.
TEST_F(MultiEffectModuleTest, TwoInstancesRunInSeriesWithDelayedPlayheads) {
  bundle.set("latency", "300");
  MultiEffectModule::Instance* first = openWithInstance();
  MultiEffectModule::Instance* second = module->createInstance();
  ASSERT_NE(second, nullptr);
  module->setParameter(first, 8, 1.0f);
  module->setParameter(second, 8, 1.0f);
  for (int b = 0; b < 3; ++b) processBlock(b);
  EXPECT_EQ(module->getLatency(), 600);
  EXPECT_EQ(playheads.accumulatedLatency, 600);
  const auto calls = bundle.calls("processor#");
  std::vector<std::string> processes;
  for (const auto& call : calls)
    if (call.find(".process ") != std::string::npos) processes.push_back(call);
  // Three blocks through two instances. The calls alternate, so the indexes 4 and 5 are the first
  // and second instance in block 2.
  ASSERT_EQ(processes.size(), 6u);
  EXPECT_EQ(processes[4].substr(0, 12), "processor#1.");
  EXPECT_EQ(field(processes[4], "projectSamples"), "4096");
  EXPECT_EQ(processes[5].substr(0, 12), "processor#2.");
  // 4096 - 300: the audio reaching the second instance left the first one 300 samples late.
  EXPECT_EQ(field(processes[5], "projectSamples"), "3796");
  // The second instance is fed what the first put out, faded into the block.
  const juce::AudioBuffer<float> in2 = metest::noiseBlock(2);
  const std::vector<float> firstOut = bundle.output(4, 0);
  const std::vector<float> secondIn = bundle.input(5, 0);
  // Exact equality holds because the fades of switching on ended in earlier blocks, so the first
  // instance puts out its pure wet signal and the second takes it at full level.
  EXPECT_EQ(secondIn, firstOut);
  // Guards against both instances simply being fed the raw block, which the comparison above would
  // not show if the first one changed nothing.
  EXPECT_NE(secondIn, metest::channelOf(in2, 0));
}

TEST_F(MultiEffectModuleTest, ResetStartsProcessingAfreshAndNewInstancesAreSetProcessing) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  module->setParameter(instance, 8, 1.0f);
  processBlock(0);
  processBlock(1);
  EXPECT_TRUE(module->resetProcessing());
  processBlock(2);
  // Without the reset, block 2 would be fed at full level from its first sample, since the
  // instance had been on for two blocks.
  EXPECT_EQ(bundle.input(2, 0)[0], 0.0f) << "an enabled instance fades in again after a reset";
  ASSERT_NE(module->createInstance(), nullptr);
  processBlock(3);
  std::vector<std::string> order;
  for (const std::string& line : bundle.journal()) {
    // Cutting at " call=" removes the arguments of the process lines. The setProcessing lines have
    // none, so find returns npos and substr keeps the whole line.
    if (line.find("setProcessing") != std::string::npos || line.find(".process ") != std::string::npos)
      order.push_back(line.substr(0, line.find(" call=")));
  }
  // The new instance exists before block 3, yet its setProcessing 1 comes after the first
  // instance's process call: it is sent when its turn in the block arrives, not on creation.
  EXPECT_THAT(order, ElementsAre("processor#1.setProcessing 1", "processor#1.process", "processor#1.process",
                                 "processor#1.setProcessing 0", "processor#1.setProcessing 1", "processor#1.process",
                                 "processor#1.process", "processor#2.setProcessing 1", "processor#2.process"));
}

// One failing instance must not end the chain. The block as a whole reports false, but each
// instance is still called and logged with its index.
TEST_F(MultiEffectModuleTest, AFailingInstanceIsReportedAndTheBlockGoesOn) {
  MultiEffectModule::Instance* first = openWithInstance();
  MultiEffectModule::Instance* second = module->createInstance();
  ASSERT_NE(second, nullptr);
  module->setParameter(first, 8, 1.0f);
  module->setParameter(second, 8, 1.0f);
  processBlock(0);
  // Set after a good block, so the failure hits instances that are already running.
  bundle.set("fail", "processor.process");
  processBlock(1, false);
  EXPECT_THAT(logged("Failed to process"),
              ElementsAre(mixloom::testing::LineColumns{"FATAL", "main", "process",
                                                        "Failed to process a multi effect instance (0)"},
                          mixloom::testing::LineColumns{"FATAL", "main", "process",
                                                        "Failed to process a multi effect instance (1)"}));
  // One call from the good block and one from the failing block, although the first instance had
  // already failed.
  EXPECT_EQ(bundle.calls("processor#2.process").size(), 2u);
}

TEST_F(MultiEffectModuleTest, ABlockOfAnotherShapeIsLeftAlone) {
  ASSERT_NE(openWithInstance(), nullptr);
  juce::AudioBuffer<float> mono(1, 2048);
  mono.clear();
  // A single marked sample in silence shows whether the refused block was written to.
  mono.setSample(0, 5, 1.0f);
  metest::addBlockPlayhead(playheads, 0);
  EXPECT_FALSE(module->process(mono, playheads));
  EXPECT_EQ(mono.getSample(0, 5), 1.0f);
  EXPECT_THAT(logged("MultiEffect block must be stereo with 2048 samples, got 1:2048").size(), 1u);
  // The shape is checked before any instance is called, so the plug-in never sees a buffer it was
  // not set up for.
  EXPECT_THAT(processCalls(), IsEmpty());
}

// An empty chain is not an error: process returns true, changes nothing and logs nothing.
TEST_F(MultiEffectModuleTest, WithoutInstancesTheBlockIsUntouched) {
  ASSERT_TRUE(module->open(metest::testBundle()));
  forgetLog();
  juce::AudioBuffer<float> block = metest::noiseBlock(0);
  metest::addBlockPlayhead(playheads, 0);
  EXPECT_TRUE(module->process(block, playheads));
  EXPECT_EQ(metest::channelOf(block, 0), metest::channelOf(metest::noiseBlock(0), 0));
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(MultiEffectModuleTest, RemovingAnInstanceTearsItDown) {
  MultiEffectModule::Instance* instance = openWithInstance();
  MultiEffectModule::Instance stranger;
  EXPECT_FALSE(module->removeInstance(&stranger));
  EXPECT_FALSE(module->removeInstance(nullptr));
  EXPECT_TRUE(module->removeInstance(instance));
  // The pointer no longer belongs to the module after the first removal, so it is refused like the
  // stranger, and the component is destroyed just once.
  EXPECT_FALSE(module->removeInstance(instance));
  EXPECT_THAT(bundle.calls("component#1.destroyed").size(), 1u);
  EXPECT_TRUE(module->getInstances().empty());
}

// The component receives the preset bytes behind an 8-byte header. The bytes are not examined at
// this log level, so ten plain digits are accepted although they are no archive.
TEST_F(MultiEffectModuleTest, PresetsReachTheComponentBehindTheirHeader) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  const juce::MemoryBlock preset = metest::bytesOf("0123456789");
  EXPECT_TRUE(module->loadPreset(instance, preset)) << "at INFO the bytes are not looked into";
  const std::vector<unsigned char> state = bundle.lastState();
  ASSERT_EQ(state.size(), 18u);
  // Two 32-bit little-endian numbers; the second is the length of the preset, 10, which gives 8 +
  // 10 = 18 bytes in all.
  EXPECT_THAT(std::vector<unsigned char>(state.begin(), state.begin() + 8), ElementsAre(1, 0, 0, 0, 10, 0, 0, 0));
  EXPECT_EQ(std::string(state.begin() + 8, state.end()), "0123456789");

  const juce::File file = juce::File::createTempFile(".preset");
  ASSERT_TRUE(file.replaceWithData(preset.getData(), preset.getSize()));
  EXPECT_TRUE(module->loadPreset(instance, file));
  EXPECT_EQ(bundle.lastState().size(), 18u);
  file.deleteFile();
  // The file is gone by now, so loading from it must fail instead of passing on an empty preset.
  EXPECT_FALSE(module->loadPreset(instance, file));

  bundle.set("fail", "component.setState");
  // A state refused by the component is reported to the caller.
  EXPECT_FALSE(module->loadPreset(instance, preset));
  MultiEffectModule::Instance stranger;
  EXPECT_FALSE(module->loadPreset(&stranger, preset));
}

// At DEBUG the archive is read for the name in its .json entry, which need not be the first entry.
// Reading is only for the name: the component still gets the whole archive.
TEST_F(MultiEffectModuleTest, AtDebugTheArchiveIsExaminedForItsName) {
  MultiEffectModule::Instance* instance = openWithInstance();
  ASSERT_NE(instance, nullptr);
  useLevel(mixloom::LogLevel::DEBUG);
  const juce::MemoryBlock preset =
      metest::zipOf({{"samples/a.wav", "RIFF"}, {"preset.json", R"({"preset":{"name":"Warm Tape"},"x":1})"}});
  EXPECT_TRUE(module->loadPreset(instance, preset));
  EXPECT_EQ(instance->presetName, "Warm Tape");
  EXPECT_THAT(logged("MultiEffect preset"),
              ElementsAre(mixloom::testing::LineColumns{"DEBUG", "main", "MultiEffectModule::loadPreset",
                                                        "MultiEffect preset loaded successfully: \"Warm Tape\""}));
  EXPECT_EQ(bundle.lastState().size(), preset.getSize() + 8);
}

// Damaged archives at DEBUG: each in a child, since the archive reader meets
// bytes made to mislead it.
TEST_F(MultiEffectModuleTest, DamagedPresetsAreRefusedBeforeTheBundleSeesThem) {
  const juce::MemoryBlock good = metest::zipOf({{"preset.json", R"({"preset":{"name":"A"}})"}});
  // The directory of a zip archive is at its end, so the first half alone has none.
  juce::MemoryBlock truncated(good.getData(), good.getSize() / 2);
  juce::MemoryBlock wrongDirectory = good;
  // The central directory's entry count, made to claim far more entries.
  for (std::size_t i = wrongDirectory.getSize() - 22; i + 4 <= wrongDirectory.getSize(); --i) {
    auto* bytes = static_cast<unsigned char*>(wrongDirectory.getData());
    if (bytes[i] == 0x50 && bytes[i + 1] == 0x4b && bytes[i + 2] == 5 && bytes[i + 3] == 6) {
      // Two 16-bit counts sit side by side in this record, the entries on this disk and the
      // entries in total. Both become 65535, while the archive holds one.
      bytes[i + 8] = bytes[i + 9] = bytes[i + 10] = bytes[i + 11] = 0xff;
      break;
    }
  }
  struct Case {
    const char* what;
    juce::MemoryBlock preset;
    const char* error;  // empty: accepted
    std::string name;
  };
  // The refusals follow the order of the checks: a readable archive, an entry ending in .json with
  // its case respected, some text in it, and JSON that is more than a bare number. A missing name
  // is no error and leaves the name empty, and the inflated entry count still yields "A".
  const Case cases[] = {
      {"plain bytes", metest::bytesOf("not an archive at all"), "MultiEffect preset is not a valid ZipFile", ""},
      {"empty", juce::MemoryBlock(), "MultiEffect preset is not a valid ZipFile", ""},
      {"truncated archive", truncated, "MultiEffect preset is not a valid ZipFile", ""},
      {"no json entry", metest::zipOf({{"preset.JSON", "{}"}, {"notes.txt", "x"}}),
       "MultiEffect preset does not contain a .json preset entry", ""},
      {"empty json", metest::zipOf({{"p.json", ""}}), "Failed to read MultiEffect preset string", ""},
      {"not json", metest::zipOf({{"p.json", "{\"preset\": "}}), "Failed to parse MultiEffect preset JSON", ""},
      {"json number", metest::zipOf({{"p.json", "42"}}), "Failed to parse MultiEffect preset JSON", ""},
      {"no name", metest::zipOf({{"p.json", R"({"other":1})"}}), "", ""},
      {"lying directory", wrongDirectory, "", "A"},
  };
  for (const Case& c : cases) {
    const metest::ChildRun run = metest::runInChild([&] {
      MultiEffectModule::Instance* instance = module->createInstance();
      // createInstance returns null as long as the module has no factory; the helper then opens
      // the bundle and creates the instance.
      if (instance == nullptr) instance = openWithInstance();
      useLevel(mixloom::LogLevel::DEBUG);
      const bool loaded = module->loadPreset(instance, c.preset);
      bool stateGiven = false;
      // The flag tells a component that was never given a state from one that was given an empty
      // one.
      bundle.lastState(&stateGiven);
      return std::string(loaded ? "loaded" : "refused") + (stateGiven ? " given" : " kept") + "\n" +
             instance->presetName.toStdString() + "\n" + metest::describe(logged());
    });
    ASSERT_TRUE(run.exitedCleanly) << c.what;
    if (std::string(c.error).empty()) {
      EXPECT_EQ(run.text, "loaded given\n" + c.name +
                              "\nDEBUG|MultiEffectModule::loadPreset|MultiEffect preset loaded successfully: \"" +
                              c.name + "\"\n")
          << c.what;
    } else {
      // The comparison covers the whole text: no state reached the component, the name stayed
      // empty and the error is the only line logged.
      EXPECT_EQ(run.text, "refused kept\n\nERROR|MultiEffectModule::loadPreset|" + std::string(c.error) + "\n")
          << c.what;
    }
  }
}

TEST_F(MultiEffectModuleTest, TheHostObjectsAnswerOnlyForThemselves) {
  using namespace Steinberg;
  VST3Helpers::HostApplication& host = VST3Helpers::hostApplication;
  Vst::String128 name;
  // Filled with a visible character, so that a name written without its terminator or with an
  // unwritten tail would show.
  std::fill(std::begin(name), std::end(name), static_cast<Vst::TChar>('x'));
  EXPECT_EQ(host.getName(name), kResultOk);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"Mixloom");
  EXPECT_EQ(name[127], 0);
  // Starts out non-null, so that a refused request can be seen to clear it.
  void* object = &host;
  TUID cid{}, iid{};
  EXPECT_EQ(host.createInstance(cid, iid, &object), kNoInterface);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(host.createInstance(nullptr, iid, &object), kInvalidArgument);
  EXPECT_EQ(host.queryInterface(Vst::IHostApplication::iid, nullptr), kInvalidArgument);
  // The host object is shared, so the test compares with the count it finds rather than a fixed
  // number. The successful query adds a reference, and the release gives it back.
  const uint32 before = host.referenceCount;
  EXPECT_EQ(host.queryInterface(Vst::IHostApplication::iid, &object), kResultOk);
  EXPECT_EQ(object, &host);
  EXPECT_EQ(host.release(), before);
  // Only the object's own interface is answered; even the base interface is refused and the
  // pointer cleared.
  EXPECT_EQ(host.queryInterface(FUnknown::iid, &object), kNoInterface);
  EXPECT_EQ(object, nullptr);

  // Reference counted: the test owns the one reference it starts with and gives it up through
  // release at the end instead of deleting it.
  auto* changes = new VST3Helpers::ParameterChanges();
  int32 index = -1;
  Vst::IParamValueQueue* queue = changes->addParameterData(427, index);
  EXPECT_EQ(index, 0);
  changes->addParameterData(427, index);
  EXPECT_EQ(index, 1) << "a second queue for the same id";
  // An arbitrary value that must survive addPoint, which leaves the index argument alone.
  int32 pointIndex = 77;
  EXPECT_EQ(queue->addPoint(100, 0.25, pointIndex), kResultOk);
  EXPECT_EQ(pointIndex, 77);
  int32 offset = -1;
  Vst::ParamValue value = 0;
  // A queue holds a single point and returns it for whatever index is asked, at offset 0 although
  // it was added at 100. The value therefore applies from the start of the block.
  EXPECT_EQ(queue->getPoint(5, offset, value), kResultOk);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.25);
  EXPECT_EQ(queue->getPointCount(), 1);
  EXPECT_EQ(changes->getParameterCount(), 2);
  // With two queues, 2 is one past the end; that and a negative index must give null rather than
  // read outside the list.
  EXPECT_EQ(changes->getParameterData(2), nullptr);
  EXPECT_EQ(changes->getParameterData(-1), nullptr);
  EXPECT_EQ(changes->queryInterface(Vst::IParamValueQueue::iid, &object), kNoInterface);
  EXPECT_EQ(queue->queryInterface(Vst::IParamValueQueue::iid, &object), kResultOk);
  // One reference remains after the query's own is released, the one the queue had before.
  EXPECT_EQ(queue->release(), 1u);
  EXPECT_EQ(changes->release(), 0u);
}

}  // namespace
