/*
 * Pins down the frame helpers with small tables: seconds to frame numbers and back, the repair of
 * a frame list against bounds, and the thinning of a long list. Conversion results are compared
 * exactly, apart from one tolerant check, so a switch from flooring to rounding or from float to
 * double shows up. The conversion also feeds the repair once, as the two are chained for beat
 * times.
 */
#include "BeatFrames.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

TEST(BeatFrames, TimesToFramesFloorInSinglePrecision) {
  const struct {
    float time;
    int frame;  // at hop 256, 22050 Hz
  } cases[] = {{0.5f, 43}, {1.0f, 86}, {0.0f, 0}, {-0.001f, -1}, {0.08126984f, 6}};
  for (const auto& c : cases) {
    // 0.5 s gives 0.5 * 22050 / 256 = 43.07 and floors to 43. -0.001 s gives -0.09 and floors to
    // -1, where truncation would give 0. 0.08126984 s is frame 7 on paper but must land just below
    // it, on 6.
    EXPECT_EQ(time_to_frames({c.time}, 22050, 256), std::vector<int>{c.frame}) << c.time;
  }
}

TEST(BeatFrames, FramesToGridTimesAndSamplePositions) {
  const struct {
    int frame;
    float gridTime;
    int position;  // the grid time back to samples (hop 1)
  } cases[] = {
      {43, static_cast<float>(11008.0 / 22050.0), 11008},
      {7, 0.08126984f, 1791},  // one sample early through the rounding
      {0, 0.0f, 0},
      {-1, -256.0f / 22050.0f, -256},
  };
  for (const auto& c : cases) {
    const std::vector<float> grid = frames_to_time({c.frame}, 22050, 256);
    EXPECT_EQ(grid[0], c.gridTime) << c.frame;
    EXPECT_EQ(time_to_frames(grid, 22050, 1), std::vector<int>{c.position}) << c.frame;
  }
  EXPECT_FLOAT_EQ(frames_to_time({43}, 22050, 256)[0], 0.49922901f);
}

TEST(BeatFrames, NonFiniteAndHugeTimesSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<int> frames = time_to_frames({nan, 1e30f, -1e30f}, 22050, 256);
  EXPECT_EQ(frames, (std::vector<int>{INT32_MIN, INT32_MAX, INT32_MIN}));
}

struct FixCase {
  std::vector<int> frames;
  int minFrame;
  std::optional<int> maxFrame;
  bool includeBounds;
  std::vector<int> expected;
};

TEST(BeatFrames, FixFramesTable) {
  const FixCase cases[] = {
      {{5, -2, 9}, 3, 8, true, {3, 5, 8}},
      {{5, -2, 9}, 0, std::nullopt, true, {-2, 0, 5, 9}},
      {{5, 9}, 6, std::nullopt, false, {9}},
      {{}, 0, std::nullopt, true, {0}},
      {{86, 43, 43}, 0, std::nullopt, true, {0, 43, 86}},
  };
  // Without a maximum, -2 survives a minimum of 0 in the second row, while the third drops 5 below
  // a minimum of 6. The last row shows that the result is sorted and free of duplicates.
  for (const FixCase& c : cases) {
    EXPECT_EQ(fix_frames(c.frames, c.minFrame, c.maxFrame, c.includeBounds), c.expected);
  }
  // Beat times [1.0, 0.5, 0.5] through the conversion and the fix.
  EXPECT_EQ(fix_frames(time_to_frames({1.0f, 0.5f, 0.5f}, 22050, 256), 0, std::nullopt, true),
            (std::vector<int>{0, 43, 86}));
}

TEST(BeatFrames, DownsampleHalvesUntilItFits) {
  const struct {
    int count;
    size_t expected;
  } cases[] = {{3001, 751}, {1501, 751}, {1500, 1500}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    std::vector<int> frames(c.count);
    std::iota(frames.begin(), frames.end(), 0);
    // 3001 entries halve to 1501, still over the limit, and then to 751. Odd counts round up
    // because the first entry is kept.
    const std::vector<int> kept = downsample_frames(frames, 1500);
    EXPECT_EQ(kept.size(), c.expected) << c.count;
    if (!kept.empty()) {
      EXPECT_EQ(kept.front(), 0);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      const int step = c.count > 1500 ? (c.count > 3000 ? 4 : 2) : 1;
      EXPECT_EQ(kept[i], static_cast<int>(i) * step);
    }
  }
}

}  // namespace
