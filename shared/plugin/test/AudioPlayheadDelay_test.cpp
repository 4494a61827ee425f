/*
 * Checks a history of playheads, one per block of 2048 samples, that answers where the transport
 * stood a given latency ago. Blocks are added newest first, latency is summed up between them, and
 * the lookup picks the entry that many whole blocks back, then moves it toward the next older one
 * by the remaining fraction. The tests cover that arithmetic, fields that are absent, the length
 * of the history and the log lines for an empty history or a sum out of range. Adding a block
 * resets the sum, so latency has to be set after the block it belongs to.
 */
#include "AudioPlayheadDelay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "LogTestSupport.h"

namespace {

using mixloom::testing::LineColumns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Unset fields stay unset in the playhead built from them, which differs from zero: {0} gives a
// known position of 0 samples and leaves the other three unknown.
struct Fields {
  std::optional<std::int64_t> samples = std::nullopt;
  std::optional<double> seconds = std::nullopt;
  std::optional<double> quarters = std::nullopt;
  std::optional<double> bpm = std::nullopt;
};

AudioPlayhead playhead(const Fields& fields) {
  AudioPlayhead result;
  // Set so that a looked-up entry can be told from a default playhead, which is not playing.
  result.position.setIsPlaying(true);
  if (fields.samples) result.position.setTimeInSamples(*fields.samples);
  if (fields.seconds) result.position.setTimeInSeconds(*fields.seconds);
  if (fields.quarters) result.position.setPpqPosition(*fields.quarters);
  if (fields.bpm) result.position.setBpm(*fields.bpm);
  return result;
}

// Entries given oldest first, as the blocks arrive.
AudioPlayheadDelay delayWith(const std::vector<Fields>& oldestFirst, std::int32_t latency) {
  AudioPlayheadDelay delay;
  for (const auto& fields : oldestFirst) delay.addPlayhead(playhead(fields));
  // Has to follow the loop, since addPlayhead sets the sum back to zero. Writing the field
  // directly also skips the range check and its log line, which lets the table use negative
  // values.
  delay.accumulatedLatency = latency;
  return delay;
}

struct DelayedCase {
  std::int32_t latency;
  std::int64_t expectedSamples;
};

class GetDelayed : public ::testing::TestWithParam<DelayedCase> {};

// For a latency of 3072, one whole block leads to the entry at 2048 and 1024 samples remain. Half
// of the step from 2048 to 0 is -1024, so the answer is 1024.
TEST_P(GetDelayed, FindsTheBlockOfTheLatencyAndMovesTowardTheOlderOne) {
  // Entries at 0 (oldest), 2048 and 4096 (current).
  const auto delay = delayWith({{0}, {2048}, {4096}}, GetParam().latency);
  const auto position = delay.getDelayed().position;
  ASSERT_TRUE(position.getTimeInSamples().hasValue());
  EXPECT_EQ(*position.getTimeInSamples(), GetParam().expectedSamples);
}

// Integer division truncates toward zero, so -1 to -2047 still give block 0, while -2048 gives
// block -1, which is outside the history and answered with the oldest entry like a latency that is
// too long.
INSTANTIATE_TEST_SUITE_P(Table, GetDelayed,
                         ::testing::Values(DelayedCase{0, 4096},      // the current block
                                           DelayedCase{1024, 3072},   // half-way into the previous block
                                           DelayedCase{2048, 2048},   // exactly one block
                                           DelayedCase{3072, 1024},   // entry 1 moved half-way to entry 2
                                           DelayedCase{4096, 0},      // the oldest, exactly
                                           DelayedCase{5000, 0},      // inside the oldest, nothing older to move to
                                           DelayedCase{10000, 0},     // beyond the history
                                           DelayedCase{1, 4095},      // the product 2048 x 1/2048 = 1
                                           DelayedCase{-1, 4096},     // -2047..-1: the newest unchanged
                                           DelayedCase{-2047, 4096},  //
                                           DelayedCase{-2048, 0},     // -2048 and below: beyond the history
                                           DelayedCase{-100000, 0}));

TEST(AudioPlayheadDelay, TheProductOfTheStepIsTruncatedTowardZeroInSinglePrecision) {
  // Step -1000 x 3/2048 = -1.46...: truncated to -1, not rounded down to -2.
  const auto delay = delayWith({{9000}, {10000}}, 3);
  EXPECT_EQ(*delay.getDelayed().position.getTimeInSamples(), 9999);
  // Here the older entry lies ahead of the newer one, as after a jump back in the transport, so
  // the step is positive: 1000 x 3/2048 = 1.46 becomes 1.
  const auto forward = delayWith({{11000}, {10000}}, 3);
  EXPECT_EQ(*forward.getDelayed().position.getTimeInSamples(), 10001);
}

TEST(AudioPlayheadDelay, QuarterNotesAndSecondsAreInterpolatedAndTheLastBarStartIsMarked) {
  // Entry 1 at 10 quarter notes, entry 2 (the oldest) at 9.
  const auto delay =
      delayWith({{0, 0.0, 9.0, 100}, {2048, 2048 / 44100.0, 10.0, 120}, {4096, 4096 / 44100.0, 11.0, 128}}, 3072);
  const auto position = delay.getDelayed().position;
  EXPECT_DOUBLE_EQ(*position.getPpqPosition(), 9.5);
  ASSERT_TRUE(position.getPpqPositionOfLastBarStart().hasValue());
  // The bar start is the interpolated position rounded down to a multiple of four quarter notes:
  // 9.5 gives 8. No time signature is reported along with it.
  EXPECT_DOUBLE_EQ(*position.getPpqPositionOfLastBarStart(), 8.0);
  EXPECT_DOUBLE_EQ(*position.getTimeInSeconds(), 1024 / 44100.0);
  // The tempo comes unchanged from entry 1; a half-way mix with the oldest entry would be 110.
  EXPECT_EQ(*position.getBpm(), 120.0) << "tempo is never interpolated";
  EXPECT_TRUE(position.getIsPlaying());
  EXPECT_FALSE(position.getTimeSignature().hasValue());
}

TEST(AudioPlayheadDelay, AFieldEitherEntryLacksIsNotInterpolated) {
  // The newer entry decides which fields the result has. Its samples stay at 2048 because the
  // older entry has none to move toward, and its missing seconds are not filled in from the older
  // entry.
  const auto delay = delayWith({{std::nullopt, 0.0, 9.0}, {2048, std::nullopt, 10.0}}, 1024);
  const auto position = delay.getDelayed().position;
  EXPECT_EQ(*position.getTimeInSamples(), 2048);
  EXPECT_FALSE(position.getTimeInSeconds().hasValue());
  EXPECT_DOUBLE_EQ(*position.getPpqPosition(), 9.5);
  // Without an interpolation nothing marks the bar start.
  const auto whole = delayWith({{0, 0.0, 9.0}, {2048, 0.1, 10.0}}, 2048);
  EXPECT_FALSE(whole.getDelayed().position.getPpqPositionOfLastBarStart().hasValue());
}

TEST(AudioPlayheadDelay, TheHistoryKeepsAtMost217BlocksAndEachBlockStartsAtZeroLatency) {
  AudioPlayheadDelay delay;
  for (int block = 0; block < 300; ++block) {
    delay.accumulateLatency(512);
    delay.addPlayhead(playhead({block * 2048}));
    EXPECT_EQ(delay.accumulatedLatency, 0);
  }
  // The maximum of 441000 samples is 215 whole blocks and 680 samples. That needs entry 215 and
  // the older entry 216 to interpolate with, hence 217 entries counted from 0.
  ASSERT_EQ(delay.history.size(), 217u);
  EXPECT_EQ(*delay.history.front().position.getTimeInSamples(), 299 * 2048);
  EXPECT_EQ(*delay.history.back().position.getTimeInSamples(), (299 - 216) * 2048);
  // The largest latency, 10 seconds, still falls inside the history.
  delay.accumulatedLatency = delay.maxDelay;
  EXPECT_EQ(*delay.getDelayed().position.getTimeInSamples(), 299 * 2048 - delay.maxDelay);
}

using PlayheadDelayLog = mixloom::testing::LoggerFileTest;

TEST_F(PlayheadDelayLog, AnEmptyHistoryGivesADefaultPlayheadAndAWarning) {
  initialize("empty.log");
  AudioPlayheadDelay delay;
  delay.accumulatedLatency = 100;
  const auto position = delay.getDelayed().position;
  EXPECT_FALSE(position.getIsPlaying());
  EXPECT_FALSE(position.getTimeInSamples().hasValue());
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"WARN ", "main", "getDelayed",
                                                     "AudioPlayheadDelay::getDelayed called with empty buffer"}));
}

TEST_F(PlayheadDelayLog, ALatencySumOutsideTheRangeIsLoggedAndKept) {
  initialize("latency.log");
  AudioPlayheadDelay delay;
  delay.addPlayhead(playhead({0}));
  // The upper limit itself is still valid; one more sample is the first value reported.
  delay.accumulateLatency(441000);
  EXPECT_THAT(linesLogged(), IsEmpty());
  delay.accumulateLatency(1);
  EXPECT_EQ(delay.accumulatedLatency, 441001);
  delay.accumulateLatency(0);  // never logs, even out of range
  // 441001 - 441002 = -1, just below the range, and the sum is again kept instead of being clamped
  // to zero.
  delay.accumulateLatency(-441002);
  EXPECT_EQ(delay.accumulatedLatency, -1);
  const std::string caller = "AudioPlayheadDelay::accumulateLatency";
  EXPECT_THAT(linesLogged(),
              ElementsAre(LineColumns{"ERROR", "main", caller, "Accumulated latency is invalid: 441001 with max delay: 441000"},
                          LineColumns{"ERROR", "main", caller, "Accumulated latency is invalid: -1 with max delay: 441000"}));
}

TEST(AudioPlayheadDelay, ASumBeyondTheIntegerRangeIsHeldAtItsEdge) {
  AudioPlayheadDelay delay;
  // Adding the maximum twice would overflow a 32-bit sum, which is undefined for signed integers,
  // so the sum has to be limited before it is stored.
  delay.accumulateLatency(std::numeric_limits<std::int32_t>::max());
  delay.accumulateLatency(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(delay.accumulatedLatency, std::numeric_limits<std::int32_t>::max());
}

TEST(AudioPlayhead, GetPositionHandsOutACopyOfThePosition) {
  AudioPlayhead head = playhead({44100, 1.0, 2.0, 120});
  const auto position = head.getPosition();
  ASSERT_TRUE(position.hasValue());
  EXPECT_EQ(*position->getTimeInSamples(), 44100);
  EXPECT_EQ(*position->getBpm(), 120.0);
  const AudioPlayhead defaults;
  // A default playhead hands out a position too; only its fields are unset.
  EXPECT_FALSE(defaults.getPosition()->getBpm().hasValue());
  EXPECT_FALSE(defaults.getPosition()->getTimeSignature().hasValue());
}

}  // namespace
