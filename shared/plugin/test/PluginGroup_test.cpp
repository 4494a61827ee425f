#include "PluginGroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "PluginCoreTexts.h"
#include "PluginTestSupport.h"

namespace {

using namespace mixloom::testing;
using ::testing::StartsWith;

std::string str(const juce::String& s) { return s.toStdString(); }

// Takes the name straight from the caller instead of scanning a bundle on disk, which lets a test
// use names that differ in nothing but case.
juce::PluginDescription standIn(const juce::String& name) { return AudioUnitTestFormat::describe(name); }

// A slot without a description contributes "" instead of being left out, so an index in the result
// is a slot index and a gap shows up in a comparison.
std::vector<std::string> hostedNames(const PluginGroup& group) {
  std::vector<std::string> names;
  for (const auto& plugin : group.getPlugins()) {
    const auto description = plugin->getPluginDescription();
    names.push_back(description.has_value() ? str(description->name) : "");
  }
  return names;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// load the test therefore goes on with the null id, which several group calls treat differently
// from an unknown id.
PluginInstanceId load(PluginGroup& group, const juce::PluginDescription& description) {
  const auto result = group.loadPlugin(description, std::nullopt);
  EXPECT_EQ(str(result.errorMessage), "") << description.name;
  return result.pluginId.value_or(PluginInstanceId::null());
}

TEST(PluginGroup, SameNameIsRefusedOtherCaseLoadsAndAFifthFindsNoSlot) {
  PluginGroup group("7");
  // An empty group already holds its four slots; callers can index 0 to 3 without loading
  // anything.
  ASSERT_EQ(group.getPlugins().size(), 4u);
  load(group, standIn("Echo"));
  const auto same = group.loadPlugin(standIn("Echo"), std::nullopt);
  EXPECT_EQ(str(same.errorMessage), "Plugin with same name is already loaded");
  EXPECT_FALSE(same.pluginId.has_value());
  // Names are compared with case, so "echo" is another plug-in than "Echo" and takes the second
  // slot.
  load(group, standIn("echo"));
  load(group, describeTestPlugin("Mixloom Test Gain"));
  load(group, standIn("Tape"));
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"Echo", "echo", "Mixloom Test Gain", "Tape"}));
  // The name is new, so the refusal can come from nothing but the four occupied slots.
  const auto fifth = group.loadPlugin(standIn("Fifth"), std::nullopt);
  EXPECT_EQ(str(fifth.errorMessage), "No free plugin slots available");
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"Echo", "echo", "Mixloom Test Gain", "Tape"}));
}

TEST(PluginGroup, LoadingWithAHostedIdAnswersThatIdAndChangesNothing) {
  PluginGroup group("1");
  const auto id = load(group, standIn("Echo"));
  // The description names another plug-in that is not hosted, and three slots are free, so it
  // could have been loaded. The hosted id takes precedence: the answer is a success with that id
  // and the description is not used.
  const auto again = group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), id);
  EXPECT_EQ(str(again.errorMessage), "");
  EXPECT_EQ(again.pluginId, std::optional<PluginInstanceId>(id));
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"Echo", "", "", ""}));
}

TEST(PluginGroup, RemovalClosesTheGapAndTheNextLoadFollowsTheLast) {
  PluginGroup group("1");
  const auto first = load(group, standIn("A"));
  load(group, standIn("B"));
  load(group, standIn("C"));
  // Removing the first of three shifts B from slot 1 to 0 and C from 2 to 1. Code that remembers
  // slot indices across a removal would address the wrong plug-in; the ids stay valid.
  const auto removed = group.removePlugin(first);
  EXPECT_EQ(str(removed.errorMessage), "");
  EXPECT_EQ(removed.pluginId, std::optional<PluginInstanceId>(first));
  // The freed slot moves to the end and the count stays at four.
  ASSERT_EQ(group.getPlugins().size(), 4u);
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"B", "C", "", ""}));
  load(group, standIn("D"));
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"B", "C", "D", ""}));
  // The id left the group with its plug-in, so a second removal is an error and not a silent
  // success.
  const auto again = group.removePlugin(first);
  EXPECT_EQ(str(again.errorMessage), "No plugin found for plugin id " + str(first.toDashedString()));
}

TEST(PluginGroup, LatencyIsTheSumAndEachSlotSeesThePlayheadDelayedByThoseBefore) {
  PluginGroup group("1");
  const auto a = load(group, describeTestPlugin("Mixloom Test Latency 512"));
  const auto b = load(group, describeTestPlugin("Mixloom Test Latency 2048"));
  const auto c = load(group, standIn("After"));
  for (const auto& id : {a, b, c}) EXPECT_EQ(str(group.setPluginProcessingEnabled(id, true).errorMessage), "");
  EXPECT_EQ(group.getLatency(), 2560);

  AudioPlayheadDelay delay;
  const juce::int64 start = 10 * 2048;
  // The last slot has to look back 2560 samples, more than one block of 2048, so several playheads
  // must be in the history before the delayed positions can be right. The blocks start at 20480,
  // 22528, 24576 and 26624.
  for (int block = 0; block < 4; ++block) {
    // The playhead of a block goes in before the block is processed, because the group derives the
    // position for each slot from this object.
    delay.addPlayhead(playheadAt(start + block * 2048));
    auto buffer = impulseBlock(-1);
    group.process(buffer, delay);
  }
  const juce::int64 now = start + 3 * 2048;
  // Dereferences the playhead, its position and its time without checks, so it may be called just
  // for a slot that hosts an instance and has processed a block.
  const auto seen = [&](std::size_t slot) {
    return *group.getPlugins()[slot]->getInstance()->getPlayHead()->getPosition()->getTimeInSamples();
  };
  EXPECT_EQ(seen(0), now);
  // With now at 26624 the second slot sees 26112 and the third 24064, which is the time of the
  // audio that reaches them through the slots before.
  EXPECT_EQ(seen(1), now - 512);
  EXPECT_EQ(seen(2), now - 2560);
  // Still 2560 after four blocks, not four times that: the sum covers one block's pass through the
  // slots.
  EXPECT_EQ(delay.accumulatedLatency, 2560);
}

TEST(PluginGroup, PendingAsynchronousLoadReservesItsSlotAndItsName) {
  PluginGroup group("1");
  // Written by the callback through a reference, so it must outlive the pending load.
  std::optional<LoadPluginResult> delivered;
  const auto started = group.loadPluginAsync(describeTestPlugin("Mixloom Test Gain"), std::nullopt,
                                             [&](LoadPluginResult r) { delivered = std::move(r); });
  // No value means that the load was accepted and its result comes through the callback; a value
  // would be the final answer.
  ASSERT_FALSE(started.has_value());

  // The same name, synchronous or not, is refused while the load is pending.
  EXPECT_EQ(str(group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage),
            "Plugin with same name is already loaded");
  // This callback fails the test if it runs, since a caller that gets an immediate answer must not
  // get a second one.
  const auto asyncSame = group.loadPluginAsync(describeTestPlugin("Mixloom Test Gain"), std::nullopt,
                                               [](LoadPluginResult) { FAIL() << "an immediate answer has no callback"; });
  ASSERT_TRUE(asyncSame.has_value());
  EXPECT_EQ(str(asyncSame->errorMessage), "Plugin with same name is already loaded");

  // Other loads go past the reserved first slot, and only three fit beside it.
  load(group, standIn("B"));
  load(group, standIn("C"));
  load(group, standIn("D"));
  // One reserved slot and B, C and D make four, although one of them hosts nothing yet.
  EXPECT_EQ(str(group.loadPlugin(standIn("E"), std::nullopt).errorMessage), "No free plugin slots available");
  // A reserved slot has no description before its load completes, hence the "" in front.
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"", "B", "C", "D"}));

  ASSERT_TRUE(pumpUntil([&] { return delivered.has_value(); }));
  EXPECT_EQ(str(delivered->errorMessage), "");
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"Mixloom Test Gain", "B", "C", "D"}));
  // The delivered id is the one the slot now carries, so the caller can use it at once for further
  // calls.
  EXPECT_EQ(group.getPlugins()[0]->getInstanceId(), *delivered->pluginId);
}

TEST(PluginGroup, AsynchronousLoadThatFailsItsChecksNeverCallsBack) {
  PluginGroup group("1");
  bool called = false;
  // An instrument is refused by the checks that run before anything is created, so the refusal is
  // the return value.
  const auto answer = group.loadPluginAsync(describeTestPlugin("Mixloom Test Instrument"), std::nullopt,
                                            [&](LoadPluginResult) { called = true; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(str(answer->errorMessage), StartsWith(mixloom::plugin::texts::instrumentRefused));
  // Gives a callback that was queued by mistake the time to arrive; without pumping, the check
  // below would prove nothing.
  pumpFor(100);
  EXPECT_FALSE(called);
  EXPECT_EQ(hostedNames(group), (std::vector<std::string>{"", "", "", ""}));
}

TEST(PluginGroup, ParametersAreClampedPassedOnAndReadBack) {
  PluginGroup group("1");
  const auto gain = load(group, describeTestPlugin("Mixloom Test Gain"));
  const auto standin = load(group, standIn("Echo"));
  // VST3 ids come from the format, so the test looks the id up by name and then uses it as other
  // callers would.
  const auto gainId = group.getPlugins()[0]->getParameterForParameterId("Gain")->id;
  // 1.7 is cut to 1.0 and, further down, -3.0 to 0.0: values are normalised to 0..1. The result is
  // read through the group and from the slot's own record, which have to agree.
  group.setParameter(gain, gainId, 1.7f);
  EXPECT_FLOAT_EQ(group.getParameterValue(gain, gainId), 1.0f);
  EXPECT_FLOAT_EQ(group.getPlugins()[0]->getParameterForParameterId(gainId)->value, 1.0f);
  group.setParameter(gain, "Gain", -3.0f);  // by name
  EXPECT_FLOAT_EQ(group.getParameterValue(gain, "Gain"), 0.0f);
  group.setParameter(standin, "gain", 0.25f);
  EXPECT_FLOAT_EQ(group.getParameterValue(standin, "gain"), 0.25f);
  group.setParameter(gain, "Mode", 0.0f);
  // The test gain's mode has no unit: its text still ends with a blank.
  EXPECT_EQ(str(group.getParameterValueAsText(gain, "Mode")), "Clean ");
  // The normalised 0.25 reads as 0.50 because the text is in the plug-in's own scale, twice the
  // normalised value here.
  EXPECT_EQ(str(group.getParameterValueAsText(standin, "gain")), "0.50 x");
  // A missing parameter reads as 0, which a caller cannot tell from a real value of 0.
  EXPECT_EQ(group.getParameterValue(gain, "missing"), 0.0f);
  EXPECT_EQ(str(group.getParameterValueAsText(PluginInstanceId(), "gain")), "");
}

using PluginGroupLog = LoggerFileTest;

TEST_F(PluginGroupLog, UnknownPluginOrParameterIsLoggedUnderTheOperation) {
  initialize("group.log");
  PluginGroup group("9");
  const auto id = load(group, standIn("Echo"));
  const PluginInstanceId unknown;
  group.setParameter(unknown, "gain", 0.5f);
  group.setParameter(id, "nope", 0.5f);
  std::vector<LineColumns> errors;
  // Loading may log lines of its own, so just the errors are kept before they are counted.
  for (const auto& line : singleLineEntries(logPath))
    if (line.level == "ERROR") errors.push_back(line);
  // One entry for each failed call: the first misses the plug-in, the second finds it and misses
  // the parameter. Neither call returns a result, so the log is where the failure shows.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].caller, "setParameter");
  EXPECT_EQ(errors[0].text, "Cannot find plugin for (" + str(unknown.toDashedString()) + ") for parameter gain (for lane 9)");
  EXPECT_EQ(errors[1].caller, "setParameter");
  EXPECT_EQ(errors[1].text, "No such parameter exists: \"nope\" (" + str(group.getPlugins()[0]->getReadablePluginString()) +
                                ") (for lane 9)");
}

TEST(PluginGroup, StateAndVisibilityErrors) {
  PluginGroup group("1");
  const auto id = load(group, describeTestPlugin("Mixloom Test Gain"));
  const auto state = group.getState(id);
  ASSERT_EQ(str(state.errorMessage), "");
  EXPECT_EQ(str(group.setState(id, state.data).errorMessage), "");
  // The null id stands for "no plug-in" and has its own texts, different from those for an id that
  // is not hosted.
  EXPECT_EQ(str(group.setState(PluginInstanceId::null(), state.data).errorMessage),
            "setState : tried to set state but no plugin is loaded");
  EXPECT_EQ(str(group.getState(PluginInstanceId::null()).errorMessage), "tried to get plugin state but no plugin is loaded");

  // A default-constructed id is not null. It is a fresh one that no slot has, which leads to the
  // "No plugin found" texts below.
  const PluginInstanceId unknown;
  const auto visibility = group.getPluginGuiVisibility(unknown);
  EXPECT_EQ(str(visibility.errorMessage), "No plugin found for plugin id " + str(unknown.toDashedString()));
  // A failed query still carries a usable value, hidden.
  EXPECT_EQ(visibility.visibility, PluginVisibility::hidden);
  EXPECT_EQ(str(group.getPluginGuiVisibility(PluginInstanceId::null()).errorMessage),
            "Cannot retreive plugin visibility with an empty plugin instance id");
  EXPECT_EQ(str(group.togglePluginGuiVisibility(PluginInstanceId::null()).errorMessage),
            "Cannot retreive plugin visibility with an empty plugin instance id");
  EXPECT_EQ(str(group.setPluginProcessingEnabled(unknown, true).errorMessage),
            "No plugin found for plugin id " + str(unknown.toDashedString()));
}

TEST(PluginGroup, LoadsAreMeasuredForHostedSlotsOnlyAndChangesArePassedOn) {
  PluginGroup group("1");
  const auto id = load(group, describeTestPlugin("Mixloom Test Gain"));
  group.setPluginProcessingEnabled(id, true);
  AudioPlayheadDelay delay;
  delay.addPlayhead(playheadAt(0));
  auto buffer = impulseBlock(-1);
  group.process(buffer, delay);
  const auto loads = group.getProcessCpuPerformancePerPlugin();
  // The three empty slots have no entry, so the map is keyed by plug-in id and cannot be indexed
  // by slot.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads.begin()->first, id);
  EXPECT_GE(loads.begin()->second, 0.0f);
  EXPECT_LE(loads.begin()->second, 100.0f);

  std::vector<juce::String> changed;
  group.onParameterChanged = [&](const PluginInstanceId& from, const Parameter& p) {
    EXPECT_EQ(from, id);
    changed.push_back(p.name);
  };
  // Set on the processor's parameter and not through the group, the way a change made inside the
  // plug-in arrives.
  group.getPlugins()[0]->getParameterForParameterId("Invert")->processorParameter->setValueNotifyingHost(1.0f);
  // The report is passed on from the message loop, so it has to run before the list is looked at.
  pumpFor(50);
  // Searches the list instead of comparing it whole, so repeated or additional reports do not
  // matter.
  EXPECT_NE(std::find(changed.begin(), changed.end(), juce::String("Invert")), changed.end());
}

}  // namespace
