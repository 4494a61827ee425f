/*
 * Feeds a generated sine through StretchKit and judges what comes back by length, pitch,
 * repeatability and frames per call. A block handed to ProcessData is worked off by as many
 * argument-less ProcessData calls as GetNumOfProcessCalls reports, and GetProcessedData then
 * fetches the result. The later tests cover refused arguments, ratio clamping and a pitch change
 * made right after the pre-fill.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "StretchKit.h"

using lentamo_kit::StretchKit;

namespace {

// Runs a 440 Hz sine through a kit in 512-frame blocks.
std::vector<float> run(float stretch, float pitch, int frames, int* maxPerCall = nullptr) {
  // These checks use EXPECT because gtest's ASSERT macros return without a value, which a function
  // returning a vector cannot do.
  StretchKit* kit = nullptr;
  EXPECT_EQ(StretchKit::CreateInstance(kit, 2, 44100, lentamo_kit::kStretchKitQuality, 0.05), 0);
  EXPECT_GT(kit->GetNumOfInitialUnusedFrames(), 0);
  EXPECT_GT(kit->GetPreFramesNeeded(), 0);
  const int limit = kit->GetMaxFramesNeeded();
  EXPECT_GT(limit, 0);
  kit->SetStretchPitchQFactor(stretch, pitch, true);
  // The output arrays get their size from a limit read before the ratios were set, so that limit
  // has to hold for whatever stretch and pitch follow.
  std::vector<float> in(512), outL(limit), outR(limit), result;
  int most = 0;
  for (int done = 0; done < frames; done += 512) {
    for (int i = 0; i < 512; ++i) in[i] = 0.5f * std::sin(2 * M_PI * 440 * (done + i) / 44100.0);
    const float* block[2] = {in.data(), in.data()};
    EXPECT_EQ(kit->ProcessData(block, 512), 0);
    // The call count is read once, before the loop, since the calls themselves may change it.
    for (int n = kit->GetNumOfProcessCalls(); n > 0; --n) EXPECT_EQ(kit->ProcessData(), 0);
    float* out[2] = {outL.data(), outR.data()};
    const int got = kit->GetProcessedData(out);
    most = std::max(most, got);
    EXPECT_LE(got, limit);
    result.insert(result.end(), outL.begin(), outL.begin() + got);
  }
  if (maxPerCall) *maxPerCall = most;
  StretchKit::DestroyInstance(kit);
  return result;
}

// Zero crossings per second over the middle half: twice the frequency.
double frequency(const std::vector<float>& x) {
  // The outer quarters are left out, so start-up latency and the unfinished tail do not disturb
  // the count.
  const size_t a = x.size() / 4, b = 3 * x.size() / 4;
  int crossings = 0;
  for (size_t i = a + 1; i < b; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  return crossings / 2.0 / ((b - a) / 44100.0);
}

}  // namespace

TEST(StretchKit, LengthFollowsStretchAndPitchMovesOnlyThePitch) {
  const int frames = 44100 * 10;
  struct Case { float stretch, pitch; };
  // Stretch 2 must turn 441000 frames into about 882000 while the tone stays at 440 Hz; pitch 1.5
  // must keep the length and give 660 Hz.
  for (Case c : {Case{1, 1}, Case{2, 1}, Case{0.5f, 1}, Case{1, 1.5f}, Case{1, 0.75f}, Case{1.5f, 1.25f}}) {
    const std::vector<float> out = run(c.stretch, c.pitch, frames);
    EXPECT_NEAR(out.size() / (frames * c.stretch), 1.0, 0.01) << c.stretch << "/" << c.pitch;
    EXPECT_NEAR(frequency(out) / (440 * c.pitch), 1.0, 0.01) << c.stretch << "/" << c.pitch;
  }
}

TEST(StretchKit, DeterministicAndNeverAboveItsLimit) {
  int most = 0;
  EXPECT_EQ(run(4, 4, 44100 * 3, &most), run(4, 4, 44100 * 3));
  EXPECT_GT(most, 0);
}

TEST(StretchKit, RefusesWhatItCannotDo) {
  StretchKit* kit = nullptr;
  EXPECT_NE(StretchKit::CreateInstance(kit, 1, 44100, lentamo_kit::kStretchKitQuality, 0.05), 0);
  EXPECT_EQ(kit, nullptr);
  EXPECT_NE(StretchKit::CreateInstance(kit, 2, 0, lentamo_kit::kStretchKitQuality, 0.05), 0);
  ASSERT_EQ(StretchKit::CreateInstance(kit, 2, 44100, lentamo_kit::kStretchKitEfficient, 0.05), 0);
  std::vector<float> block(1024);
  const float* channels[2] = {block.data(), block.data()};
  EXPECT_NE(kit->ProcessData(channels, 1024), 0);  // larger than a block
  EXPECT_NE(kit->ProcessData(), 0);                // nothing to process yet
  // The pitch is passed by reference and the value in force is written back: 100 comes back as 4.
  float pitch = 100;
  kit->SetStretchPitchQFactor(-3, pitch, true);
  EXPECT_FLOAT_EQ(pitch, 4.0f);
  StretchKit::DestroyInstance(kit);
}

TEST(StretchKit, APitchChangeAfterPreFillTakesEffectAtOnce) {
  StretchKit* kit = nullptr;
  ASSERT_EQ(StretchKit::CreateInstance(kit, 2, 44100, lentamo_kit::kStretchKitQuality, 0.05), 0);
  float one = 1, pitch = 1.25f;
  std::vector<float> zeros(2048), outL(4096), outR(4096), in(512);
  const float* preRoll[2] = {zeros.data(), zeros.data()};
  float* out[2] = {outL.data(), outR.data()};
  kit->SetStretchPitchQFactor(1, one, true);
  // The count PreFillData returns is booked as negative, so the total compares net output with the
  // 176400 input frames. At stretch 1 the later pitch change must not alter that length.
  long total = -kit->PreFillData(preRoll, 2048, out);
  kit->SetStretchPitchQFactor(1, pitch, true);
  const int frames = 44100 * 4;
  for (int done = 0; done < frames; done += 512) {
    for (int i = 0; i < 512; ++i) in[i] = 0.5f * std::sin(2 * M_PI * 440 * (done + i) / 44100.0);
    const float* block[2] = {in.data(), in.data()};
    ASSERT_EQ(kit->ProcessData(block, 512), 0);
    for (int n = kit->GetNumOfProcessCalls(); n > 0; --n) kit->ProcessData();
    total += kit->GetProcessedData(out);
  }
  // Pre-roll and the kit's own latency stay below a window or two.
  EXPECT_NEAR(static_cast<double>(total), frames, 4096);
  StretchKit::DestroyInstance(kit);
}
