/*
 * Pins down how a stored value is read back under the rule of its type, what the constructor fills
 * in, and the number behind each type. The reading rules are a table of cases run through one
 * parameterised test, which sets a raw value and compares getEffectiveValue() with the expected
 * result.
 */
#include "Parameter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The type is a plain int so that rows can also hold numbers outside the enum, such as 7 and -1.
struct ReadingCase {
  int type;
  float min, max, value;
  float expected;
};

class ParameterReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ParameterReading, ReadsTheValueByTheRuleOfItsType) {
  const auto& c = GetParam();
  // The default of 0.25 is expected only by the unknown-type rows, so falling back to it elsewhere
  // would fail.
  Parameter parameter("p", static_cast<ParameterType>(c.type), c.min, c.max, 0.25f);
  parameter.value = c.value;
  const float read = parameter.getEffectiveValue();
  EXPECT_EQ(read, c.expected);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check; truncating -0.5 could
  // give -0.0.
  EXPECT_FALSE(std::signbit(read) && read == 0.0f) << "no negative zero";
  EXPECT_EQ(parameter.value, c.value) << "reading never changes the stored value";
}

// With min 5 and max 1, 0 and 3 fall below min and read 5, while 9 passes min and is cut to 1. For
// whole numbers, -3.9 within ±3.7 becomes -3 against a lower bound of -3.
INSTANTIATE_TEST_SUITE_P(
    Table, ParameterReading,
    ::testing::Values(
        // continuous (0) and pluginParameter (4): bounded by min, then max
        ReadingCase{0, 0, 1, 0.4f, 0.4f}, ReadingCase{0, 0, 1, 1.5f, 1}, ReadingCase{0, 0, 1, -2, 0},
        ReadingCase{0, -24, 24, -30, -24}, ReadingCase{4, 0, 1, 1.7f, 1}, ReadingCase{4, 0, 1, 0.3f, 0.3f},
        // min above max: the min test comes first
        ReadingCase{0, 5, 1, 0, 5}, ReadingCase{0, 5, 1, 9, 1}, ReadingCase{0, 5, 1, 3, 5},
        // wholeNumber (1) and choice (3): value and bounds truncated toward zero
        ReadingCase{1, 0, 5, 2.7f, 2}, ReadingCase{1, 0, 5, -0.5f, 0}, ReadingCase{1, 0, 5, 9, 5},
        ReadingCase{1, -3.7f, 3.7f, -3.9f, -3}, ReadingCase{1, 0.5f, 5, 0.2f, 0}, ReadingCase{3, 0, 3, 2.99f, 2},
        ReadingCase{3, 0, 3, 4, 3},
        // toggle (2)
        ReadingCase{2, 0, 1, 0.5f, 1}, ReadingCase{2, 0, 1, 0.49f, 0}, ReadingCase{2, 0, 1, 7, 1},
        ReadingCase{2, 0, 1, -1, 0},
        // any other type number reads the default
        ReadingCase{7, 0, 1, 0.9f, 0.25f}, ReadingCase{-1, 0, 1, 0.9f, 0.25f}));

TEST(Parameter, TheConstructorMakesALaneParameter) {
  const Parameter parameter("effect_block_dry_wet", ParameterType::choice, 0, 2, 1, 0.5f, {"a", "b", "c"});
  EXPECT_EQ(parameter.id, "effect_block_dry_wet");
  EXPECT_EQ(parameter.name, "effect_block_dry_wet");
  EXPECT_EQ(parameter.type, ParameterType::choice);
  EXPECT_EQ(parameter.min, 0.0f);
  EXPECT_EQ(parameter.max, 2.0f);
  EXPECT_EQ(parameter.defaultValue, 1.0f);
  EXPECT_EQ(parameter.value, 1.0f);
  EXPECT_EQ(parameter.centerValue, 0.5f);
  EXPECT_EQ(parameter.options, juce::StringArray({"a", "b", "c"}));
  // The constructor takes no step count, so this stays unset until assigned.
  EXPECT_FALSE(parameter.numSteps.has_value());
  EXPECT_EQ(parameter.processorParameter, nullptr);

  const Parameter plain("gain", ParameterType::continuous, -24, 24, 0);
  EXPECT_FALSE(plain.centerValue.has_value());
  EXPECT_TRUE(plain.options.isEmpty());
}

// The reading table casts bare integers to this enum, so renumbering would put its rows under
// other rules.
TEST(ParameterType, NumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(ParameterType::continuous), 0);
  EXPECT_EQ(static_cast<int>(ParameterType::wholeNumber), 1);
  EXPECT_EQ(static_cast<int>(ParameterType::toggle), 2);
  EXPECT_EQ(static_cast<int>(ParameterType::choice), 3);
  EXPECT_EQ(static_cast<int>(ParameterType::pluginParameter), 4);
}

}  // namespace
