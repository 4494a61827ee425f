#include "Plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "LogTestSupport.h"
#include "PluginCoreTexts.h"
#include "PluginTestSupport.h"

namespace {

using namespace mixloom::testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string str(const juce::String& s) { return s.toStdString(); }

// VST3 parameters carry the numeric ids the format gives them; the tests find
// them by their names.
const Parameter* byName(const ParameterLayout& layout, const char* name) {
  // Returns a pointer into the layout, valid as long as the layout is, or null when the name was
  // filtered out or does not exist. The match is exact, including case.
  for (const auto& record : layout.getParameters())
    if (record->name == name) return record.get();
  return nullptr;
}

TEST(Plugin, LoadsTheGainBundleWithItsFilteredParameterLayout) {
  Plugin slot("3");
  const auto description = describeTestPlugin("Mixloom Test Gain");
  // A default-constructed id is a fresh one and not null, so it can serve as the id a caller asks
  // for, for example when a session is restored.
  const PluginInstanceId requested;
  const auto result = slot.loadPlugin(description, requested);
  ASSERT_EQ(str(result.errorMessage), "");
  // The requested id is taken over as it is; a new one would break references the caller already
  // holds.
  EXPECT_EQ(result.pluginId, std::optional<PluginInstanceId>(requested));
  EXPECT_EQ(slot.getInstanceId(), requested);
  EXPECT_EQ(str(result.pluginDescription.fileOrIdentifier), str(description.fileOrIdentifier));
  ASSERT_TRUE(result.parameterLayout.has_value());
  const auto& layout = *result.parameterLayout;

  const auto* gain = byName(layout, "Gain");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(str(gain->name), "Gain");
  EXPECT_EQ(gain->type, ParameterType::pluginParameter);
  // The plug-in's range is 0..2, but the record describes the normalised value, so it runs from 0
  // to 1.
  EXPECT_EQ(gain->min, 0.0f);
  EXPECT_EQ(gain->max, 1.0f);
  EXPECT_NEAR(gain->defaultValue, 0.5f, 1e-6);  // 1 of 0..2, normalised
  EXPECT_FALSE(gain->numSteps.has_value());
  EXPECT_TRUE(gain->options.isEmpty());
  ASSERT_NE(gain->processorParameter, nullptr);
  // The cast is needed because getParameterID() belongs to the hosted parameter class and not to
  // the general one.
  auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(gain->processorParameter);
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(gain->id, hosted->getParameterID());
  // Compares addresses: the lookup returns the record in the layout and not a copy.
  EXPECT_EQ(layout.getParameterById(gain->id), gain);

  const auto* mode = byName(layout, "Mode");
  ASSERT_NE(mode, nullptr);
  // VST3 hosting gives a stepped parameter its step count but no value texts.
  EXPECT_EQ(mode->numSteps, std::optional<int>(3));
  EXPECT_TRUE(mode->options.isEmpty());

  // An integer parameter that the plug-in does not mark discrete is continuous.
  const auto* steps = byName(layout, "Steps");
  ASSERT_NE(steps, nullptr);
  EXPECT_FALSE(steps->numSteps.has_value());

  const auto* invert = byName(layout, "Invert");
  ASSERT_NE(invert, nullptr);
  // An on/off parameter counts as two steps, so numSteps is the number of values and not of the
  // intervals between them.
  EXPECT_EQ(invert->numSteps, std::optional<int>(2));

  // "iNtErNaL" and "MIDI CC 7" are hidden; the lower-case look-alike stays.
  EXPECT_EQ(byName(layout, "iNtErNaL"), nullptr);
  EXPECT_EQ(byName(layout, "MIDI CC 7"), nullptr);
  EXPECT_NE(byName(layout, "midi cc 8"), nullptr);

  // The slot keeps its own copy, found by id or by name.
  EXPECT_EQ(slot.getParameterForParameterId(mode->id)->name, "Mode");
  EXPECT_EQ(slot.getParameterForParameterId("Mode")->id, mode->id);
  EXPECT_EQ(slot.getParameterForParameterId("nothing"), nullptr);
}

TEST(Plugin, ReadableTextIsTheNameAndTheIdsFirstGroup) {
  Plugin slot("");
  // An empty slot gives an empty text instead of a null id in readable form.
  EXPECT_EQ(str(slot.getReadablePluginString()), "");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  EXPECT_FALSE(slot.getInstanceId().isNull());  // a fresh id when none was asked for
  const auto readable = str(slot.getReadablePluginString());
  EXPECT_THAT(readable, ::testing::MatchesRegex("Mixloom Test Gain-[0-9a-f]{8}"));
  // The last 8 characters are cut off and compared with the start of the dashed id: for
  // 01234567-89ab-... that is 01234567. This ties log lines with the short form to the full id.
  EXPECT_THAT(str(slot.getInstanceId().toDashedString()), StartsWith(readable.substr(readable.size() - 8)));
  slot.unload();
  // Unloading clears the id with the instance, so an id cannot outlive the plug-in it was given
  // to.
  EXPECT_TRUE(slot.getInstanceId().isNull());
  EXPECT_EQ(slot.getInstance(), nullptr);
}

// One row: the product name of a bundle, the latency it reports in samples, and whether processing
// is enabled or bypassed.
struct LatencyCase {
  const char* product;
  int latency;
  bool enabled;
};

class PluginLatency : public ::testing::TestWithParam<LatencyCase> {};

// Enabled or bypassed, an impulse leaves the slot after exactly the latency
// the plug-in reports, so switching never moves the lane in time.
TEST_P(PluginLatency, ImpulseIsDelayedByTheReportedLatency) {
  const auto& c = GetParam();
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin(c.product), std::nullopt).errorMessage), "");
  EXPECT_EQ(slot.getLatencySamples(), c.latency);
  // Set after the load, on the instance that is measured.
  slot.enableProcessing(c.enabled);
  // Away from 0, so a peak at the very start of a block cannot be mistaken for a correct result.
  const int impulseAt = 100;
  // Three blocks cover 6144 samples. With a latency of 2048 the peak falls at 2148, in the second
  // block, so even the longest delay is found.
  const auto peak = firstPeak([&](juce::AudioBuffer<float>& block) { slot.process(block, playheadAt(0)); },
                              impulseAt, 3);
  EXPECT_EQ(peak, impulseAt + c.latency);
}

// The disabled rows matter as much as the enabled ones: a bypass that passed audio straight
// through would put the peak at 100 for every bundle.
INSTANTIATE_TEST_SUITE_P(Bundles, PluginLatency,
                         ::testing::Values(LatencyCase{"Mixloom Test Gain", 0, true},
                                           LatencyCase{"Mixloom Test Gain", 0, false},
                                           LatencyCase{"Mixloom Test Latency 512", 512, true},
                                           LatencyCase{"Mixloom Test Latency 512", 512, false},
                                           LatencyCase{"Mixloom Test Latency 2048", 2048, true},
                                           LatencyCase{"Mixloom Test Latency 2048", 2048, false}));

TEST(Plugin, SwitchingBypassMidStreamKeepsTheAudioContinuous) {
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Latency 512"), std::nullopt).errorMessage), "");
  slot.enableProcessing(true);
  // A ramp through three blocks, bypass switched on before the last one: the
  // output is the ramp 512 samples late, without a gap.
  std::vector<float> out;
  for (int b = 0; b < 3; ++b) {
    // The third block starts at sample 4096, so there the output has to change from the plug-in to
    // the bypass path without a jump.
    if (b == 2) slot.enableProcessing(false);
    juce::AudioBuffer<float> block(2, 2048);
    // Sample n of the stream is (n + 1) / 8192, so each value is unique, none is zero, and the
    // largest is 6144 / 8192 = 0.75. A gap, a repeat or a shift by one sample would all show.
    for (int s = 0; s < 2048; ++s)
      for (int ch = 0; ch < 2; ++ch) block.setSample(ch, s, static_cast<float>(b * 2048 + s + 1) / 8192.0f);
    slot.process(block, playheadAt(b * 2048));
    for (int s = 0; s < 2048; ++s) out.push_back(block.getSample(0, s));
  }
  // The first 512 outputs lie before the ramp arrives and are skipped. At the switch, output 4096
  // must be 3585 / 8192, a sample that went in during the second block, so the bypass delay has to
  // be fed while the plug-in is still enabled.
  for (int i = 512; i < 3 * 2048; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], (i - 512 + 1) / 8192.0f, 1e-6) << i;
}

TEST(Plugin, EmptySlotLeavesBlocksUnchanged) {
  Plugin slot("1");
  // Enabled on purpose: with nothing loaded, the switch must not lead to a missing instance being
  // called.
  slot.enableProcessing(true);
  auto block = impulseBlock(7);
  slot.process(block, playheadAt(0));
  EXPECT_EQ(block.getSample(0, 7), 1.0f);
  EXPECT_EQ(block.getSample(1, 7), 1.0f);
}

using PluginLog = LoggerFileTest;

TEST_F(PluginLog, LatencyIsAnnouncedOnceWhenTheBypassFollowsIt) {
  initialize("latency.log");
  Plugin slot("2");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Latency 512"), std::nullopt).errorMessage), "");
  // Repeats the block so that a message written on each pass would be counted three times.
  for (int i = 0; i < 3; ++i) {
    auto block = impulseBlock(-1);
    slot.process(block, playheadAt(0));
  }
  int announced = 0;
  // Other entries from the load are passed over; the count and the full text together fix how
  // often and in what form the change is announced.
  for (const auto& line : singleLineEntries(logPath))
    if (line.text.find(" latency changed to ") != std::string::npos) {
      ++announced;
      EXPECT_EQ(line.text, "Plugin " + str(slot.getReadablePluginString()) + " latency changed to 512 (for lane 2)");
    }
  EXPECT_EQ(announced, 1);
}

TEST(Plugin, InstrumentsAreRefusedButLoopcloudIsAllowed) {
  Plugin slot("1");
  const auto instrument = describeTestPlugin("Mixloom Test Instrument");
  // Guards the test itself: if the scan did not mark the bundle as an instrument, the refusal
  // below would test nothing.
  ASSERT_TRUE(instrument.isInstrument);
  const auto refused = slot.loadPlugin(instrument, std::nullopt);
  EXPECT_EQ(str(refused.errorMessage),
            "Plugin format not supported. Mixloom does not support instruments, only audio effects.\n"
            "Mixloom Test Instrument (VST3)");
  EXPECT_FALSE(refused.pluginId.has_value());
  EXPECT_EQ(slot.getInstance(), nullptr);

  // Also an instrument by its description, so it passes because of its name alone.
  auto loopcloud = describeTestPlugin("Loopcloud");
  ASSERT_TRUE(loopcloud.isInstrument);
  const auto loaded = slot.loadPlugin(loopcloud, std::nullopt);
  EXPECT_EQ(str(loaded.errorMessage), "");
  EXPECT_NE(slot.getInstance(), nullptr);

  // The exception is for that exact name only.
  loopcloud.name = "loopcloud";
  const auto lowerCase = slot.loadPlugin(loopcloud, std::nullopt);
  EXPECT_THAT(str(lowerCase.errorMessage), StartsWith("Plugin format not supported."));
  // The earlier plug-in is gone although the new one was refused, so a caller cannot count on a
  // failed load leaving the slot as it was.
  EXPECT_EQ(slot.getInstance(), nullptr);  // the load began by unloading
}

TEST(Plugin, MonoOnlyPluginIsRefusedWithItsChannelCounts) {
  Plugin slot("1");
  // The description alone is not enough to refuse this one; the channel counts in the text, inputs
  // before outputs, are those of the plug-in.
  const auto result = slot.loadPlugin(describeTestPlugin("Mixloom Test Mono"), std::nullopt);
  EXPECT_EQ(str(result.errorMessage),
            "Plugin does not support stereo. Mixloom only supports stereo effect plugins.\n"
            "Mixloom Test Mono (VST3) [1:1]");
  EXPECT_EQ(slot.getInstance(), nullptr);
  // The failure comes late in the load, so the id is checked too: nothing of the refused plug-in
  // may stay behind.
  EXPECT_TRUE(slot.getInstanceId().isNull());
}

TEST(Plugin, SideChainPluginLoadsAndProcessesItsMainBuses) {
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Sidechain"), std::nullopt).errorMessage), "");
  // The side chain adds a second input bus, so the stereo rule has to look at the main buses and
  // not at the total channel count.
  EXPECT_EQ(slot.getInstance()->getMainBusNumInputChannels(), 2);
  EXPECT_EQ(slot.getInstance()->getMainBusNumOutputChannels(), 2);
  slot.enableProcessing(true);
  // One block is enough because this bundle adds no latency: an impulse at 33 comes out at 33.
  const auto peak = firstPeak([&](juce::AudioBuffer<float>& block) { slot.process(block, playheadAt(0)); }, 33, 1);
  EXPECT_EQ(peak, 33);
}

TEST(Plugin, CreationFailureNamesThePlugin) {
  Plugin slot("1");
  auto description = describeTestPlugin("Mixloom Test Gain");
  // The name and format stay valid, so the checks on the description pass and the failure comes
  // from creating the instance.
  description.fileOrIdentifier = "/nonexistent/Missing.vst3";
  const auto result = slot.loadPlugin(description, std::nullopt);
  EXPECT_THAT(str(result.errorMessage), EndsWith(" (Mixloom Test Gain, VST3, '/nonexistent/Missing.vst3')"));
  // The text must be longer than the suffix, which means a reason from the host framework stands
  // in front of it. That reason is not compared, since its wording is not this code's.
  EXPECT_GT(result.errorMessage.length(), juce::String(" (Mixloom Test Gain, VST3, '/nonexistent/Missing.vst3')").length());
  EXPECT_EQ(slot.getInstance(), nullptr);
}

TEST(Plugin, StateRoundTripsIntoAnotherInstance) {
  Plugin first("1");
  ASSERT_EQ(str(first.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  // setValue changes the processor's parameter directly, so the state has to be read from the
  // plug-in and not from the slot's records.
  first.getParameterForParameterId("Gain")->processorParameter->setValue(0.25f);
  first.getParameterForParameterId("Mode")->processorParameter->setValue(1.0f);
  const auto state = first.getState();
  ASSERT_EQ(str(state.errorMessage), "");
  EXPECT_GT(state.data.getSize(), 0u);

  Plugin second("2");
  ASSERT_EQ(str(second.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  // Makes sure the second instance starts at its default, so the 0.25 below can come from nothing
  // but the restored state.
  EXPECT_NEAR(second.getParameterValue("Gain"), 0.5f, 1e-6);
  const auto set = second.setState(state.data);
  EXPECT_EQ(str(set.errorMessage), "");
  // The id is that of the receiving slot: a state carries settings and not the identity of the
  // plug-in it was taken from.
  EXPECT_EQ(set.pluginId, std::optional<PluginInstanceId>(second.getInstanceId()));
  EXPECT_NEAR(second.getParameterValue("Gain"), 0.25f, 1e-6);
  EXPECT_NEAR(second.getParameterValue("Mode"), 1.0f, 1e-6);
  // The normalised 1.0 selects the last mode; the blank at the end is where a unit would stand.
  EXPECT_EQ(str(second.getParameterValueAsText("Mode")), "Hot ");

  // The restored gain of 0.5 (0.25 of 0..2) halves the signal.
  second.enableProcessing(true);
  auto block = impulseBlock(10);
  second.process(block, playheadAt(0));
  EXPECT_NEAR(block.getSample(0, 10), 0.5f, 1e-6);
}

TEST(Plugin, StateOfAnEmptySlotIsAnError) {
  Plugin slot("4");
  EXPECT_EQ(str(slot.getState().errorMessage), mixloom::plugin::texts::getStateEmpty);
  // The block is not valid state, but the missing plug-in is reported first and the data does not
  // matter.
  EXPECT_EQ(str(slot.setState(juce::MemoryBlock("x", 1)).errorMessage), mixloom::plugin::texts::setStateEmpty);
}

TEST(Plugin, AsynchronousLoadCompletesWhileTheMessageLoopRuns) {
  Plugin slot("1");
  // Declared after the slot and written through a reference, so the test waits for the callback
  // before it leaves this scope.
  std::optional<LoadPluginResult> delivered;
  const auto immediate = slot.loadPluginAsync(describeTestPlugin("Mixloom Test Gain"), std::nullopt,
                                              [&](LoadPluginResult r) { delivered = std::move(r); });
  EXPECT_FALSE(immediate.has_value());
  EXPECT_FALSE(delivered.has_value());
  // Until the loop runs, the slot is empty but already gives the name of the load in progress,
  // which lets a group refuse the same name meanwhile.
  EXPECT_EQ(slot.getInstance(), nullptr);
  EXPECT_EQ(slot.getPendingLoadName(), std::optional<juce::String>("Mixloom Test Gain"));
  ASSERT_TRUE(pumpUntil([&] { return delivered.has_value(); }));
  EXPECT_EQ(str(delivered->errorMessage), "");
  EXPECT_EQ(delivered->pluginId, std::optional<PluginInstanceId>(slot.getInstanceId()));
  EXPECT_TRUE(delivered->parameterLayout.has_value());
  EXPECT_NE(slot.getInstance(), nullptr);
  // The pending name is cleared once the callback has run, so a finished load does not go on
  // blocking that name.
  EXPECT_FALSE(slot.getPendingLoadName().has_value());
}

TEST(Plugin, AsynchronousLoadThatFailsItsChecksAnswersAtOnce) {
  Plugin slot("1");
  bool called = false;
  const auto immediate = slot.loadPluginAsync(describeTestPlugin("Mixloom Test Instrument"), std::nullopt,
                                              [&](LoadPluginResult) { called = true; });
  // The answer is the return value, so the caller must handle both ways: a value now or a callback
  // later, not both.
  ASSERT_TRUE(immediate.has_value());
  EXPECT_THAT(str(immediate->errorMessage), StartsWith("Plugin format not supported."));
  // Time for a callback that should not come.
  pumpFor(100);
  EXPECT_FALSE(called);
}

TEST(Plugin, AsynchronousCompletionForADestroyedSlotDoesNothing) {
  // Lives outside the inner block because the callback refers to it and could run after the slot
  // is gone.
  bool called = false;
  {
    Plugin slot("1");
    // No value confirms that the load is really pending when the slot is destroyed; a refused load
    // would make the rest meaningless.
    EXPECT_FALSE(slot.loadPluginAsync(describeTestPlugin("Mixloom Test Gain"), std::nullopt,
                                      [&](LoadPluginResult) { called = true; })
                     .has_value());
  }
  // The instance may still be completed while the loop runs. The completion must notice that its
  // slot is gone and neither touch it nor call back.
  pumpFor(300);
  EXPECT_FALSE(called);
}

TEST(Plugin, FinishingALoadOffTheMessageThreadIsRefused) {
  Plugin slot("5");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  const auto hosted = slot.getInstanceId();
  // Creates the second instance outside the slot, so that the last stage of a load can be called
  // by itself with a finished instance.
  juce::AudioPluginFormatManager manager;
  manager.addDefaultFormats();
  juce::String error;
  auto other = manager.createPluginInstance(describeTestPlugin("Mixloom Test Latency 512"), 44100, 2048, error);
  ASSERT_NE(other, nullptr) << error;
  // Stands in for the result of the earlier checks, which normally fills in the description.
  LoadPluginResult checked;
  checked.pluginDescription = describeTestPlugin("Mixloom Test Latency 512");
  LoadPluginResult result;
  // The join comes before the result is read, so the two threads do not share it at the same time.
  std::thread([&] { result = slot.finalizeLoadPlugin(std::move(checked), std::move(other)); }).join();
  EXPECT_EQ(str(result.errorMessage), "not called from the main thread");
  pumpFor(100);  // the refused instance is destroyed on this thread
  // The refusal comes before anything is unloaded: the slot keeps its id and the Gain bundle's
  // latency of 0, not 512.
  EXPECT_EQ(slot.getInstanceId(), hosted);
  EXPECT_EQ(slot.getLatencySamples(), 0);
}

TEST(Plugin, ParameterChangesReachTheSlotOnlyOnTheMessageThread) {
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  std::vector<std::pair<PluginInstanceId, float>> reports;
  // Filters by name so that reports for other parameters do not disturb the checks below.
  slot.onParameterChanged = [&](const PluginInstanceId& id, const Parameter& p) {
    if (p.name == "Gain") reports.emplace_back(id, p.value);
  };
  auto* record = slot.getParameterForParameterId("Gain");
  auto* parameter = record->processorParameter;

  // A change from another thread is dropped and not queued: even after pumping, the record keeps
  // its default of 0.5 and no report arrives. Code that changes parameters elsewhere cannot rely
  // on the record.
  std::thread([&] { parameter->setValueNotifyingHost(0.75f); }).join();
  pumpFor(50);
  EXPECT_NEAR(record->value, 0.5f, 1e-6);
  EXPECT_TRUE(reports.empty());

  parameter->setValueNotifyingHost(0.3f);
  pumpFor(50);
  EXPECT_NEAR(record->value, 0.3f, 1e-6);
  // One change may be reported more than once, so just the last report is compared.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, slot.getInstanceId());
  EXPECT_NEAR(reports.back().second, 0.3f, 1e-6);
}

TEST(Plugin, AudioUnitStandInListsComponentsAndLoads) {
  mixloom_test::TempFolder folder;
  // One component at the top, one in a subfolder to show that the search is recursive, and a
  // folder with another extension that must not be listed.
  std::filesystem::create_directories(std::filesystem::path(folder.path()) / "Echo Box.component");
  std::filesystem::create_directories(std::filesystem::path(folder.path()) / "nested" / "Tape.component");
  std::filesystem::create_directories(std::filesystem::path(folder.path()) / "Not A Plugin.vst3");
  AudioUnitTestFormat format;
  auto found = format.searchPathsForPlugins(juce::FileSearchPath(folder.path()), true, false);
  // Directory order is not defined, so the list is sorted before it is compared and before its
  // first entry is used.
  found.sort(true);
  EXPECT_EQ(found, juce::StringArray({"AudioUnit:Echo Box", "AudioUnit:Tape"}));

  juce::OwnedArray<juce::PluginDescription> types;
  // The found identifier is not a file path; the same format that produced it turns it back into a
  // description.
  format.findAllTypesForFile(types, found[0]);
  ASSERT_EQ(types.size(), 1);
  EXPECT_EQ(str(types[0]->pluginFormatName), "AudioUnit");

  Plugin slot("1");
  const auto result = slot.loadPlugin(*types[0], std::nullopt);
  ASSERT_EQ(str(result.errorMessage), "");
  EXPECT_EQ(str(slot.getPluginDescription()->name), "Echo Box");
  EXPECT_EQ(str(slot.getParameterValueAsText("gain")), "1.00 x");
  slot.enableProcessing(true);
  auto block = impulseBlock(3);
  slot.process(block, playheadAt(0));
  EXPECT_NEAR(block.getSample(1, 3), 1.0f, 1e-6);
}

// Without a display server no window can be put on screen: showing fails
// with the out-of-sync text and the slot stays consistently hidden.
TEST(Plugin, ShowingAWindowWithoutADisplayFailsCleanly) {
  // With a display the window would open and the test would fail for the wrong reason, so the
  // precondition is checked first.
  ASSERT_EQ(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}), juce::String())
      << "this test runs without a display";
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  const auto shown = slot.setGuiVisibility(PluginVisibility::shown);
  EXPECT_EQ(str(shown.errorMessage), "plugin visibility state is out of sync! (" + str(slot.getReadablePluginString()) + ")");
  // The failed attempt leaves no window behind, and the query afterwards succeeds with hidden, so
  // a later attempt starts from a clean state.
  EXPECT_FALSE(slot.hasWindow());
  const auto visibility = slot.getGuiVisibility();
  EXPECT_EQ(str(visibility.errorMessage), "");
  EXPECT_EQ(visibility.visibility, PluginVisibility::hidden);
}

TEST(Plugin, WindowOperationsOnAnEmptySlot) {
  Plugin slot("1");
  const auto shown = slot.setGuiVisibility(PluginVisibility::shown);
  EXPECT_EQ(str(shown.errorMessage), "No plugin is loaded");
  EXPECT_FALSE(shown.pluginId.has_value());
  // Hiding what is not there counts as a success. The result carries the null id, while the failed
  // showing carries no id at all, so callers have to tell an empty optional from a null id.
  const auto hidden = slot.setGuiVisibility(PluginVisibility::hidden);
  EXPECT_EQ(str(hidden.errorMessage), "");
  EXPECT_EQ(hidden.pluginId, std::optional<PluginInstanceId>(PluginInstanceId::null()));
  // Asking is an error on an empty slot although hiding is not.
  EXPECT_EQ(str(slot.getGuiVisibility().errorMessage), "cannot retreive plugin visibility if no plugin is loaded");
}

}  // namespace

namespace {

// The crashing bundle is there for the scanner's crash guard; it must really
// take down the process that loads it.
TEST(PluginDeathTest, CrashingBundleTakesDownTheProcessThatLoadsIt) {
  // The child starts the test program anew instead of continuing a plain fork, which is needed
  // because the framework has threads running that a fork would not copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The crash may come from the scan or from the load, and either counts. If both survive, the
  // child exits with 0, which is not a death by signal, and the test fails.
  EXPECT_EXIT(
      {
        // A sanitizer build catches the fault and exits instead; the host
        // process has no such handler, so the child goes without it too.
        std::signal(SIGSEGV, SIG_DFL);
        Plugin slot("1");
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, testBundle("Mixloom Test Crash").getFullPathName());
        if (!found.isEmpty()) slot.loadPlugin(*found[0], std::nullopt);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
