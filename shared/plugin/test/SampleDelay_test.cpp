/*
 * Feeds a stereo block delay counting samples, so that an output value tells which input sample it
 * came from. Blocks pass in order through one SampleDelay, whose ring carries samples from one
 * call to the next. The cases on the log fixture open a log file first, offer values or blocks,
 * then compare the written lines whole. One case checks acceptedLatency instead, against the same
 * bound that limits the largest delay.
 */
#include "SampleDelay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "LogTestSupport.h"

namespace {

using mixloom::testing::LineColumns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stereo block whose left channel counts 1, 2, 3 ... from `first` and whose
// right channel holds the negated values.
juce::AudioBuffer<float> countingBlock(float first) {
  // A float holds whole numbers exactly up to 2^24, so the counts used here can be compared for
  // equality.
  juce::AudioBuffer<float> block(2, SampleDelay::blockSize);
  for (int i = 0; i < SampleDelay::blockSize; ++i) {
    block.setSample(0, i, first + static_cast<float>(i));
    block.setSample(1, i, -(first + static_cast<float>(i)));
  }
  return block;
}

// Copies samples into a vector that matchers can compare; `count` must lie within the block.
std::vector<float> head(const juce::AudioBuffer<float>& block, int channel, int count) {
  return std::vector<float>(block.getReadPointer(channel), block.getReadPointer(channel) + count);
}

// `delay` must not exceed `maxDelay`, or setDelay refuses it and the case fails before any audio
// runs.
struct DelayCase {
  int delay;
  int maxDelay;
};

class SampleDelayStream : public ::testing::TestWithParam<DelayCase> {};

TEST_P(SampleDelayStream, OutputIsTheInputStreamShiftedByTheDelay) {
  const auto& c = GetParam();
  SampleDelay delay;
  // The largest delay comes first: with the default of 2048, setDelay would refuse 5000.
  delay.setMaxDelay(c.maxDelay);
  delay.setDelay(c.delay);
  // A refused delay keeps the old value, so stop before comparing samples against a delay that was
  // not set.
  ASSERT_EQ(delay.getDelay(), c.delay);
  // Sample n of the input stream is n + 1; of the output, n + 1 - delay (0 before the stream starts).
  for (int block = 0; block < 4; ++block) {
    // Each block goes on where the last ended: block 1 starts at 2049.
    auto buffer = countingBlock(1.0f + static_cast<float>(block * SampleDelay::blockSize));
    delay.process(buffer);
    for (int i = 0; i < SampleDelay::blockSize; ++i) {
      const int n = block * SampleDelay::blockSize + i;
      // With a delay of 3, samples 0 to 2 are silent and sample 3 is 1. The input never holds 0,
      // so 0 can only mean silence.
      const float expected = n < c.delay ? 0.0f : static_cast<float>(n + 1 - c.delay);
      ASSERT_EQ(buffer.getSample(0, i), expected) << "sample " << n;
      ASSERT_EQ(buffer.getSample(1, i), expected == 0.0f ? 0.0f : -expected) << "sample " << n;
    }
  }
}

// The delays sit on both sides of the 2048-sample block and beyond two blocks. Four blocks make
// 8192 samples, so even 6000 leaves 2192 samples of signal to check.
INSTANTIATE_TEST_SUITE_P(Table, SampleDelayStream,
                         ::testing::Values(DelayCase{0, 2048}, DelayCase{3, 2048}, DelayCase{2047, 2048},
                                           DelayCase{2048, 2048}, DelayCase{5000, 6000}, DelayCase{6000, 6000},
                                           DelayCase{0, 0}));

TEST(SampleDelay, ADelayOfThreeAfterConstructionPutsOutThreeSilentSamplesFirst) {
  SampleDelay delay;
  delay.setDelay(3);
  auto block = countingBlock(1.0f);
  delay.process(block);
  EXPECT_THAT(head(block, 0, 5), ElementsAre(0, 0, 0, 1, 2));
}

TEST(SampleDelay, PushFeedsTheRingWithoutTouchingTheBlock) {
  SampleDelay delay;
  delay.setDelay(2);
  auto first = countingBlock(1.0f);
  // The ring moves on by a whole block although no output is taken, so the next output starts with
  // the last two pushed samples, 2047 and 2048.
  delay.push(first);
  EXPECT_EQ(first.getSample(0, 0), 1.0f);
  auto second = countingBlock(2049.0f);
  delay.process(second);
  EXPECT_THAT(head(second, 0, 3), ElementsAre(2047, 2048, 2049));
}

TEST(SampleDelay, ChangingOnlyTheDelayKeepsTheRing) {
  SampleDelay delay;
  delay.setDelay(10);
  auto first = countingBlock(1.0f);
  delay.process(first);
  // Only the distance back changes: the next output starts at 2049 - 100 = 1949. A cleared ring
  // would give 0.
  delay.setDelay(100);
  auto second = countingBlock(2049.0f);
  delay.process(second);
  EXPECT_THAT(head(second, 0, 2), ElementsAre(1949, 1950));
}

using SampleDelayLog = mixloom::testing::LoggerFileTest;

TEST_F(SampleDelayLog, ADelayBeyondTheLargestIsRefusedAndLogged) {
  initialize("set-delay.log");
  SampleDelay delay;
  delay.setDelay(2049);
  EXPECT_EQ(delay.getDelay(), 0);
  delay.setDelay(-1);
  EXPECT_EQ(delay.getDelay(), 0);
  // The largest delay itself is allowed and adds no line; the matcher below accepts exactly two.
  delay.setDelay(2048);
  EXPECT_EQ(delay.getDelay(), 2048);
  const std::string caller = "SampleDelay::setDelay";
  EXPECT_THAT(linesLogged(),
              ElementsAre(LineColumns{"ERROR", "main", caller, "Delay size is invalid : 2049 with max delay : 2048"},
                          LineColumns{"ERROR", "main", caller, "Delay size is invalid : -1 with max delay : 2048"}));
}

TEST_F(SampleDelayLog, BlocksOfAnotherShapePassUnchanged) {
  initialize("shape.log");
  SampleDelay delay;
  delay.setDelay(5);
  juce::AudioBuffer<float> mono(1, 2048);
  mono.clear();
  // A single non-zero first sample is enough: a delay of 5 would have replaced it with silence.
  mono.setSample(0, 0, 0.5f);
  delay.process(mono);
  juce::AudioBuffer<float> shortBlock(2, 512);
  shortBlock.clear();
  shortBlock.setSample(1, 0, 0.25f);
  delay.process(shortBlock);
  delay.push(shortBlock);
  EXPECT_EQ(mono.getSample(0, 0), 0.5f);
  EXPECT_EQ(shortBlock.getSample(1, 0), 0.25f);
  // process and push share this check, so the short block is logged twice; the text gives
  // channels, then samples.
  const std::string caller = "SampleDelay::accepts";
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", caller, "Incorrect buffer size detected 1:2048"},
                                         LineColumns{"ERROR", "main", caller, "Incorrect buffer size detected 2:512"},
                                         LineColumns{"ERROR", "main", caller, "Incorrect buffer size detected 2:512"}));
  // The refused blocks left no trace in the ring.
  auto block = countingBlock(1.0f);
  delay.process(block);
  EXPECT_THAT(head(block, 0, 7), ElementsAre(0, 0, 0, 0, 0, 1, 2));
}

TEST_F(SampleDelayLog, LoweringTheLargestDelayLowersTheDelayAndSilencesTheRing) {
  initialize("max-delay.log");
  SampleDelay delay;
  delay.setMaxDelay(1000);
  delay.setDelay(300);
  auto loud = countingBlock(1.0f);
  delay.process(loud);
  // 300 no longer fits and is cut to 100. An uncleared ring would now put out 1949 and onwards.
  delay.setMaxDelay(100);
  EXPECT_EQ(delay.getDelay(), 100);
  EXPECT_EQ(delay.getMaxDelay(), 100);
  auto block = countingBlock(5000.0f);
  delay.process(block);
  EXPECT_EQ(head(block, 0, 100), std::vector<float>(100, 0.0f));
  EXPECT_EQ(block.getSample(0, 100), 5000.0f);
  // Same size again: the ring still restarts silent.
  delay.setMaxDelay(100);
  auto again = countingBlock(9000.0f);
  delay.process(again);
  EXPECT_EQ(again.getSample(1, 99), 0.0f);
  EXPECT_EQ(again.getSample(1, 100), -9000.0f);
  // Cutting the delay to fit is not a refusal, so nothing is logged.
  EXPECT_THAT(linesLogged(), IsEmpty());
}

TEST_F(SampleDelayLog, ALargestDelayBeyondTheLatencyBoundIsRefusedAndChangesNothing) {
  initialize("bound.log");
  constexpr std::int32_t largest = mixloom::plugin::largestLatencySamples;
  SampleDelay delay;
  delay.setMaxDelay(largest);
  EXPECT_EQ(delay.getMaxDelay(), largest);
  // With the delay at the bound, a refused call that cut or reset it would show.
  delay.setDelay(largest);
  for (const std::int32_t refused : {largest + 1, std::numeric_limits<std::int32_t>::max()}) {
    delay.setMaxDelay(refused);
    EXPECT_EQ(delay.getMaxDelay(), largest);
    EXPECT_EQ(delay.getDelay(), largest);
  }
  const std::string caller = "SampleDelay::setMaxDelay";
  EXPECT_THAT(linesLogged(),
              ElementsAre(LineColumns{"ERROR", "main", caller, "Largest delay refused: 220501 samples is more than 220500"},
                          LineColumns{"ERROR", "main", caller,
                                      "Largest delay refused: 2147483647 samples is more than 220500"}));
}

using LatencyBound = mixloom::testing::LoggerFileTest;

TEST_F(LatencyBound, ClaimsOutsideZeroToTheBoundCountAsZeroWithOneLineASecond) {
  initialize("claims.log");
  constexpr double largest = mixloom::plugin::largestLatencySamples;
  // The last three cannot be converted to a 32-bit integer with a defined result, so the range has
  // to be checked on the double; NaN also fails every ordered comparison.
  const std::vector<std::pair<double, std::int32_t>> claims{
      {0.0, 0},     {512.0, 512}, {largest, 220500}, {largest + 1, 0}, {-1.0, 0}, {1.0e8, 0},
      {1.0e300, 0}, {std::numeric_limits<double>::infinity(), 0},       {std::numeric_limits<double>::quiet_NaN(), 0}};
  mixloom::RateLimitedLogger refusals(1.0);
  for (const auto& [claimed, accepted] : claims)
    EXPECT_EQ(mixloom::plugin::acceptedLatency(claimed, refusals, [] { return "the test"; }), accepted) << claimed;
  const auto lines = linesLogged();
  // Six claims are refused through one logger, but only the first, 220501, is written.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].text, "Latency of 220501 samples claimed by the test refused: outside 0 to 220500 samples; counted as 0 (1)");
}

TEST(SampleDelay, ANegativeLargestDelayIsTakenAsZero) {
  SampleDelay delay;
  delay.setDelay(50);
  // Unlike a value above the bound, a negative one is taken, as 0, and pulls the delay of 50 down
  // with it; blocks then pass undelayed.
  delay.setMaxDelay(-5000);
  EXPECT_EQ(delay.getMaxDelay(), 0);
  EXPECT_EQ(delay.getDelay(), 0);
  auto block = countingBlock(1.0f);
  delay.process(block);
  EXPECT_EQ(block.getSample(0, 0), 1.0f);
}

}  // namespace
