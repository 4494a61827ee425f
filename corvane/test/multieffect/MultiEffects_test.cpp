/*
 * Checks a lane's MultiEffects from two sides: the return values and log lines its caller sees,
 * and the journal of calls the test bundle received. A typical test builds the object, drops the
 * log lines of opening, acts, and then compares log and journal with exact lists, so an extra line
 * fails as much as a missing one. The number after # in a journal line counts instances in the
 * order the bundle made them since its reset. Calls made on the lane are matched to bundle
 * instances by that number.
 */
#include "MultiEffects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "MultiEffectTestSupport.h"

namespace {

using metest::field;
using metest::MultiEffectTest;
using mixloom::testing::LineColumns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Chosen for their place in text order: idA sorts before practically any random id and idB after
// it.
const juce::Uuid idA("00000000-0000-4000-8000-00000000000a");
const juce::Uuid idB("ffffffff-0000-4000-8000-00000000000b");

class LaneMultiEffectsTest : public MultiEffectTest {
 protected:
  // Processes block b in place and returns it. Noise and playhead both start at sample b * 2048,
  // and the playhead is added before process gets the delay. The input can be made again with
  // noiseBlock(b) for comparison.
  juce::AudioBuffer<float> processBlock(MultiEffects& effects, int b) {
    juce::AudioBuffer<float> block = metest::noiseBlock(b);
    metest::addBlockPlayhead(playheads, static_cast<juce::int64>(b) * metest::blockSize);
    effects.process(block, playheads);
    return block;
  }

  AudioPlayheadDelay playheads;
};

// Covers the three ways to load: without an id, with a free id, and with an id already in use.
TEST_F(LaneMultiEffectsTest, NewInstancesGetTheirIdAndStartSwitchedOff) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  ASSERT_TRUE(effects.isOpened());
  const std::optional<juce::Uuid> fresh = effects.loadInstance(metest::bytesOf("preset"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->isNull());
  EXPECT_EQ(effects.loadInstance(metest::bytesOf("preset"), idA), idA);
  EXPECT_EQ(effects.loadInstance(metest::bytesOf("preset"), idA), std::nullopt);
  EXPECT_THAT(logged(), ElementsAre(LineColumns{"ERROR", "main", "MultiEffects::loadInstance",
                                                "Cannot add instance, there is already a multi effect with id " +
                                                    idA.toDashedString().toStdString()}));
  // The refused third load leaves two instances and two components, so the duplicate was turned
  // away before the bundle was asked to create anything.
  EXPECT_EQ(effects.getInstances().size(), 2u);
  EXPECT_EQ(bundle.calls("factory.createInstance component").size(), 2u);
  // Switched off shows as a single 1 sent to parameter 427 on creation, without any setParameters
  // call.
  EXPECT_THAT(bundle.calls("controller#1.setParamNormalized"), ElementsAre("controller#1.setParamNormalized 427 1"));
  EXPECT_EQ(bundle.calls("component#1.setState").size(), 1u);

  // Off: the block passes unchanged (the bundle has no latency here).
  const juce::AudioBuffer<float> out = processBlock(effects, 0);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(metest::channelOf(out, c), metest::channelOf(metest::noiseBlock(0), c));
}

// Slots left empty must not reach the controller, while the processor still gets values for slots
// nobody set.
TEST_F(LaneMultiEffectsTest, OnlyTheSlotsGivenAreSent) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  const juce::Uuid id = *effects.loadInstance(metest::bytesOf("preset"), idA);
  MultiEffects::Parameters parameters;
  parameters[2] = 0.4f;
  EXPECT_TRUE(effects.setParameters(id, parameters));
  MultiEffects::Parameters on;
  on[0] = 0.25f;
  on[8] = 0.75f;
  EXPECT_TRUE(effects.setParameters(id, on));
  // The first line comes from creation. Slot 2 arrives as parameter 64 and slot 0 as 62. Slot 8
  // arrives inverted as parameter 427: 1 - 0.75 = 0.25.
  EXPECT_THAT(bundle.calls("controller#1.setParamNormalized"),
              ElementsAre("controller#1.setParamNormalized 427 1", "controller#1.setParamNormalized 64 0.4",
                          "controller#1.setParamNormalized 62 0.25", "controller#1.setParamNormalized 427 0.25"));
  processBlock(effects, 0);
  const auto calls = bundle.calls("processor#1.process");
  ASSERT_EQ(calls.size(), 1u);
  // The 29 characters end just inside the fourth entry. Parameter 427 comes first, and 63 is
  // listed with 0 although its slot was never given.
  EXPECT_EQ(field(calls[0], "params").substr(0, 29), "427:1:0.25,62:1:0.25,63:1:0,6");
}

TEST_F(LaneMultiEffectsTest, UnknownIdsAreRefusedWithTheirLines) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  const std::string dashed = idB.toDashedString().toStdString();
  // An empty parameter set is refused too: the id is checked even when there is nothing to send.
  EXPECT_FALSE(effects.setParameters(idB, {}));
  EXPECT_FALSE(effects.setPreset(idB, metest::bytesOf("x")));
  EXPECT_FALSE(effects.removeInstance(idB));
  EXPECT_THAT(logged(),
              ElementsAre(LineColumns{"ERROR", "main", "MultiEffects::setParameters",
                                      "Cannot set parameters, multi effect with id " + dashed + " does not exist"},
                          LineColumns{"ERROR", "main", "MultiEffects::setPreset",
                                      "Cannot set preset, multi effect with id " + dashed + " does not exist"},
                          LineColumns{"ERROR", "main", "MultiEffects::removeInstance",
                                      "Cannot remove instance, multi effect with id " + dashed + " does not exist"}));
}

TEST_F(LaneMultiEffectsTest, RemovingTwiceFindsNothingTheSecondTime) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  effects.loadInstance(metest::bytesOf("preset"), idA);
  EXPECT_TRUE(effects.removeInstance(idA));
  EXPECT_FALSE(effects.removeInstance(idA));
  EXPECT_THAT(effects.getInstances(), IsEmpty());
  // The component is gone while `effects` still exists, so the removal itself destroyed it and not
  // the end of the lane.
  EXPECT_EQ(bundle.calls("component#1.destroyed").size(), 1u);
  EXPECT_EQ(logged("Cannot remove instance").size(), 1u);
}

// idB is created first and idA second, so creation order and text order differ whatever the six
// random ids are. processor#1 therefore belongs to the id listed last.
TEST_F(LaneMultiEffectsTest, IdsAreListedInTextOrderAndProcessedInCreationOrder) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  effects.loadInstance(metest::bytesOf("p"), idB);
  effects.loadInstance(metest::bytesOf("p"), idA);
  std::vector<juce::Uuid> made;
  for (int i = 0; i < 6; ++i) made.push_back(*effects.loadInstance(metest::bytesOf("p")));
  std::vector<juce::String> texts;
  for (const juce::Uuid& id : effects.getInstances()) texts.push_back(id.toDashedString());
  EXPECT_EQ(texts.size(), 8u);
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(texts.front(), idA.toDashedString());
  EXPECT_EQ(texts.back(), idB.toDashedString());

  processBlock(effects, 0);
  std::vector<std::string> order;
  // The space after ".process" keeps out longer method names starting the same way. Cutting at the
  // first dot turns "processor#1.process ..." into "processor#1".
  for (const std::string& line : bundle.journal())
    if (line.find(".process ") != std::string::npos) order.push_back(line.substr(0, line.find('.')));
  EXPECT_THAT(order, ElementsAre("processor#1", "processor#2", "processor#3", "processor#4", "processor#5",
                                 "processor#6", "processor#7", "processor#8"));
}

TEST_F(LaneMultiEffectsTest, ARefusedFirstPresetKeepsTheInstanceSwitchedOff) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  // Makes the bundle refuse the preset. The setting stays in force until the next reset, so the
  // later setPreset fails as well.
  bundle.set("fail", "component.setState");
  const std::optional<juce::Uuid> id = effects.loadInstance(metest::bytesOf("p"), idA);
  EXPECT_EQ(id, idA);
  const std::string dashed = idA.toDashedString().toStdString();
  // The load still returns its id, so the failure shows only in the log: first the line from
  // setting the preset, then the one from loading.
  EXPECT_THAT(logged(), ElementsAre(LineColumns{"ERROR", "main", "MultiEffects::setPreset",
                                                "Failed to load preset for multi effect with id " + dashed},
                                    LineColumns{"ERROR", "main", "MultiEffects::loadInstance",
                                                "Failed to load initial preset for new multi effect with id " +
                                                    dashed}));
  EXPECT_THAT(bundle.calls("controller#1.setParamNormalized"), ElementsAre("controller#1.setParamNormalized 427 1"));
  EXPECT_FALSE(effects.setPreset(idA, metest::bytesOf("again")));
}

TEST_F(LaneMultiEffectsTest, AFailingBundleIsReportedForTheGroup) {
  MultiEffects effects(metest::testBundle());
  forgetLog();
  effects.loadInstance(metest::bytesOf("p"), idA);
  // Set after loading, so the instance is created normally and only its processing fails.
  bundle.set("fail", "processor.process");
  processBlock(effects, 0);
  // No exception reaches the test; the instance's line comes first and the group's line follows.
  EXPECT_THAT(logged(),
              ElementsAre(LineColumns{"FATAL", "main", "process", "Failed to process a multi effect instance (0)"},
                          LineColumns{"ERROR", "main", "process", "Failed to process audio in multi effect group"}));
}

// The bundle is the process's: a lane without a file creates instances once
// another lane has opened it, and none before.
TEST_F(LaneMultiEffectsTest, TheOpenBundleIsSharedByEveryLane) {
  // Held by pointers so that the test decides when each lane ends.
  auto withoutFile = std::make_unique<MultiEffects>(std::nullopt);
  EXPECT_FALSE(withoutFile->isOpened());
  EXPECT_EQ(withoutFile->loadInstance(metest::bytesOf("p")), std::nullopt);
  EXPECT_THAT(withoutFile->getInstances(), IsEmpty());
  // forgetLog was not called here, so this single line also shows that building a lane without a
  // file logs nothing.
  EXPECT_THAT(logged(), ElementsAre(LineColumns{"ERROR", "main", "MultiEffectModule::createInstance",
                                                "Cannot create MultiEffect, factory was not configured correctly"}));
  // Processing a lane without instances touches nothing and says nothing.
  const juce::AudioBuffer<float> untouched = processBlock(*withoutFile, 0);
  EXPECT_EQ(metest::channelOf(untouched, 0), metest::channelOf(metest::noiseBlock(0), 0));
  EXPECT_THAT(logged(), ::testing::SizeIs(1));

  auto opener = std::make_unique<MultiEffects>(metest::testBundle());
  EXPECT_TRUE(opener->isOpened());
  // The lane was built before the bundle was opened and still gets an instance: it looks for the
  // open bundle when loading, not when constructed.
  EXPECT_TRUE(withoutFile->loadInstance(metest::bytesOf("p")).has_value());
  auto missing = std::make_unique<MultiEffects>(juce::File("/nonexistent/Other.vst3"));
  EXPECT_TRUE(missing->isOpened()) << "the open bundle stands while lanes hold it";

  // The lane that never had a file goes last and still holds an instance. The factory's release
  // must come after that instance's teardown, as the journal's last line. The journal stays
  // readable because the fixture's own handle keeps the library loaded.
  opener.reset();
  missing.reset();
  withoutFile.reset();
  EXPECT_EQ(bundle.journal().back(), "factory.release");
  // With no lane left the path counts again, and opening it fails.
  auto afterwards = std::make_unique<MultiEffects>(juce::File("/nonexistent/Other.vst3"));
  EXPECT_FALSE(afterwards->isOpened());
}

TEST_F(LaneMultiEffectsTest, ClearAndDestructionTearEveryInstanceDown) {
  auto effects = std::make_unique<MultiEffects>(metest::testBundle());
  effects->loadInstance(metest::bytesOf("p"), idA);
  effects->loadInstance(metest::bytesOf("p"), idB);
  effects->clear();
  EXPECT_THAT(effects->getInstances(), IsEmpty());
  EXPECT_EQ(bundle.calls("component#1.destroyed").size(), 1u);
  EXPECT_EQ(bundle.calls("component#2.destroyed").size(), 1u);
  // The object stays usable after clear. idA is free again, but the bundle counts on, so this
  // instance is number 3.
  effects->loadInstance(metest::bytesOf("p"), idA);
  // The ninth entry is slot 8; the eight before it are left empty and so not sent.
  effects->setParameters(idA, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, 1.0f});
  EXPECT_TRUE(effects->resetProcessing());
  effects.reset();
  const auto journal = bundle.journal();
  // Only the end of the journal is compared, because loading and resetProcessing come before it.
  // Processing stops before the component is deactivated, both halves are terminated before either
  // is destroyed, the controller goes ahead of the component each time, and the factory is
  // released last.
  const std::vector<std::string> tail(journal.end() - 7, journal.end());
  EXPECT_THAT(tail, ElementsAre("processor#3.setProcessing 0", "component#3.setActive 0", "controller#3.terminate",
                                "component#3.terminate", "controller#3.destroyed", "component#3.destroyed",
                                "factory.release"));
}

}  // namespace
