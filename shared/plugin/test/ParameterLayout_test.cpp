/*
 * Checks that a layout keeps its records in insertion order, finds them by exact id and gives a
 * copy records of its own. The tests build small layouts from named() and read the order back
 * through idsOf(). Whether two lookups mean the same record is decided by comparing the pointers
 * from getParameterById(). The duplicate test runs on a log-file fixture, because a refused record
 * must also leave an error line.
 */
#include "ParameterLayout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestSupport.h"

namespace {

using mixloom::testing::LineColumns;
using ::testing::ElementsAre;

std::vector<juce::String> idsOf(const ParameterLayout& layout) {
  std::vector<juce::String> ids;
  for (const auto& parameter : layout.getParameters()) ids.push_back(parameter->id);
  return ids;
}

Parameter named(const juce::String& id, float defaultValue) {
  return Parameter(id, ParameterType::continuous, 0, 10, defaultValue);
}

using ParameterLayoutLog = mixloom::testing::LoggerFileTest;

TEST_F(ParameterLayoutLog, TheFirstRecordWithAnIdWinsAndTheDuplicateIsLogged) {
  initialize("layout.log");
  ParameterLayout layout;
  layout.addParameter(named("a", 1));
  layout.addParameter(named("b", 2));
  layout.addParameter(named("a", 3));
  EXPECT_THAT(idsOf(layout), ElementsAre("a", "b"));
  // A default of 1 rather than 3 shows that the second "a" neither replaced nor updated the first.
  EXPECT_EQ(layout.getParameterById("a")->defaultValue, 1.0f);
  EXPECT_THAT(linesLogged(),
              ElementsAre(LineColumns{"ERROR", "main", "ParameterLayout::addParameter",
                                      "attempting to add a duplicate parameter to the parameter layout (a)"}));
}

TEST(ParameterLayout, KeepsInsertionOrderAndLooksUpCaseSensitively) {
  ParameterLayout layout;
  for (const char* id : {"zeta", "Gain", "alpha", "gain"}) layout.addParameter(named(id, 0));
  EXPECT_THAT(idsOf(layout), ElementsAre("zeta", "Gain", "alpha", "gain"));
  ASSERT_NE(layout.getParameterById("Gain"), nullptr);
  ASSERT_NE(layout.getParameterById("gain"), nullptr);
  EXPECT_NE(layout.getParameterById("Gain"), layout.getParameterById("gain"));
  EXPECT_EQ(layout.getParameterById("GAIN"), nullptr);
  EXPECT_EQ(layout.getParameterById("missing"), nullptr);
  // Lookup and list must hand out the same object: "alpha" went in third, so it sits at index 2.
  EXPECT_EQ(layout.getParameterById("alpha"), layout.getParameters()[2].get());
}

TEST(ParameterLayout, ACopyHasItsOwnRecordsInTheSameOrder) {
  ParameterLayout source;
  for (const char* id : {"c", "a", "b"}) source.addParameter(named(id, 1));
  ParameterLayout copy(source);
  EXPECT_THAT(idsOf(copy), ElementsAre("c", "a", "b"));
  for (const char* id : {"c", "a", "b"}) {
    EXPECT_NE(copy.getParameterById(id), source.getParameterById(id));
    EXPECT_EQ(copy.getParameterById(id)->id, id);
  }
  copy.getParameterById("a")->value = 7;
  EXPECT_EQ(source.getParameterById("a")->value, 1.0f);

  ParameterLayout assigned;
  // The assigned layout starts with a record of its own, so merging instead of replacing would
  // show.
  assigned.addParameter(named("old", 0));
  assigned = source;
  EXPECT_THAT(idsOf(assigned), ElementsAre("c", "a", "b"));
  EXPECT_EQ(assigned.getParameterById("old"), nullptr);
  EXPECT_NE(assigned.getParameterById("b"), source.getParameterById("b"));
  // Self-assignment must keep the records; clearing the target before reading the source would
  // empty both.
  assigned = assigned;
  EXPECT_THAT(idsOf(assigned), ElementsAre("c", "a", "b"));
}

TEST(ParameterLayout, RecordsStayPutWhileTheLayoutGrowsOrMoves) {
  ParameterLayout layout;
  layout.addParameter(named("first", 0));
  // This pointer is held across 200 additions and a move, so it stays valid only if neither
  // relocates the record.
  Parameter* first = layout.getParameterById("first");
  for (int i = 0; i < 200; ++i) layout.addParameter(named("p" + juce::String(i), 0));
  EXPECT_EQ(layout.getParameterById("first"), first);
  ParameterLayout moved(std::move(layout));
  EXPECT_EQ(moved.getParameterById("first"), first);
  EXPECT_EQ(moved.getParameters().size(), 201u);
}

}  // namespace
