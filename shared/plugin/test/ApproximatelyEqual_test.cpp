/*
 * Checks a floating-point comparison with a relative tolerance, and a setter that restarts a
 * smoothing ramp only when the new target really differs. A table of float pairs runs through one
 * parameterised test in both argument orders, and doubles get a few direct checks. The ramp tests
 * then hand the setter a target one rounding step away and set the outcome against the framework's
 * own setter.
 */
#include "ApproximatelyEqual.h"

#include <gtest/gtest.h>

#include <limits>

#include "SmoothedTarget.h"

namespace {

using mixloom::approximatelyEqual;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float epsilon = std::numeric_limits<float>::epsilon();
// For floating-point types min() is the smallest positive normal number, not the most negative
// value.
constexpr float smallestNormal = std::numeric_limits<float>::min();

struct EqualCase {
  float a, b;
  bool equal;
};

class ApproximatelyEqualFloats : public ::testing::TestWithParam<EqualCase> {};

TEST_P(ApproximatelyEqualFloats, ComparesByTheLargerMagnitude) {
  const auto& c = GetParam();
  EXPECT_EQ(approximatelyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(approximatelyEqual(c.b, c.a), c.equal) << "symmetric";
}

// Around 1 the tolerance is about one epsilon: 1 + epsilon is off by exactly that and passes, 1 +
// 2 epsilon is off by twice that and fails. Near zero a relative tolerance would shrink to
// nothing, so a fixed floor takes over.
INSTANTIATE_TEST_SUITE_P(
    Table, ApproximatelyEqualFloats,
    ::testing::Values(EqualCase{1.0f, 1.0f, true}, EqualCase{1.0f, 1.0f + epsilon, true},
                      EqualCase{1.0f, 1.0f + 2 * epsilon, false},
                      // negative numbers: JUCE 7 finds these two different
                      EqualCase{-1.0f, -1.0f - epsilon, true}, EqualCase{-100.0f, -100.0f, true},
                      EqualCase{-1.0f, 1.0f, false},
                      // tiny differences: at most the smallest normal number (JUCE 7 wants strictly less)
                      EqualCase{0.0f, smallestNormal, true}, EqualCase{0.0f, 2 * smallestNormal, false},
                      EqualCase{0.0f, -0.0f, true},
                      // infinities only equal themselves (JUCE 7 finds inf unequal to inf)
                      EqualCase{inf, inf, true}, EqualCase{-inf, -inf, true}, EqualCase{inf, -inf, false},
                      EqualCase{inf, 3.0e38f, false},
                      EqualCase{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                                false}));

TEST(ApproximatelyEqualDoubles, ADisplayScaleNearOneCountsAsOne) {
  constexpr double e = std::numeric_limits<double>::epsilon();
  EXPECT_TRUE(approximatelyEqual(1.0 + e, 1.0));
  EXPECT_FALSE(approximatelyEqual(1.0 + 4 * e, 1.0));
  EXPECT_FALSE(approximatelyEqual(1.25, 1.0));
  EXPECT_TRUE(approximatelyEqual(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()));
}

TEST(SmoothedTarget, ATargetApproximatelyEqualToTheCurrentOneDoesNotRestartTheRamp) {
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> ramp;
  ramp.reset(440);
  ramp.setCurrentAndTargetValue(0.0f);
  mixloom::setSmoothedTarget(ramp, -6.0f);
  ramp.skip(100);
  // Floats between 4 and 8 lie 4 epsilon apart, so this is the very next float below -6, while the
  // tolerance there is about 6 epsilon. The target must stay exactly -6 and the countdown must
  // keep its remaining 340 samples.
  mixloom::setSmoothedTarget(ramp, -6.0f - 4.0f * epsilon);
  EXPECT_EQ(ramp.getTargetValue(), -6.0f);
  ramp.skip(340);
  EXPECT_FALSE(ramp.isSmoothing()) << "the ramp ends 440 samples after it started";
  EXPECT_EQ(ramp.getCurrentValue(), -6.0f);

  // The framework's own setter would have started a new ramp of 440 samples.
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> framework;
  framework.reset(440);
  framework.setCurrentAndTargetValue(0.0f);
  framework.setTargetValue(-6.0f);
  framework.skip(100);
  framework.setTargetValue(-6.0f - 4.0f * epsilon);
  // The ramp restarted at sample 100 has used 340 of its new 440 samples, so 100 are left.
  framework.skip(340);
  EXPECT_TRUE(framework.isSmoothing());
}

TEST(SmoothedTarget, AnotherTargetRampsAndWithoutStepsJumps) {
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> ramp;
  ramp.reset(4);
  ramp.setCurrentAndTargetValue(0.0f);
  mixloom::setSmoothedTarget(ramp, 1.0f);
  EXPECT_FLOAT_EQ(ramp.getNextValue(), 0.25f);
  EXPECT_FLOAT_EQ(ramp.getNextValue(), 0.5f);

  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> jump;
  // With zero steps there is nothing to count down, so the new target becomes the current value at
  // once.
  jump.reset(0);
  mixloom::setSmoothedTarget(jump, 3.0f);
  EXPECT_FALSE(jump.isSmoothing());
  EXPECT_EQ(jump.getCurrentValue(), 3.0f);
}

}  // namespace
