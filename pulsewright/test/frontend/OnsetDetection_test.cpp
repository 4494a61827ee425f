/*
 * Tests the onset envelope and the log compression of mel spectrograms laid out as bands by
 * frames. For each frame the envelope takes the rise of each band against the frame lag steps
 * later, cuts falls to zero and reduces the bands to their lower median; the last lag frames have
 * no partner and stay zero. The tests rebuild this with plain sorts and medians and ask for equal
 * values, also for long inputs and several threads. The remaining ones cover refused inputs, the
 * logged lines and the compressed, time-first output.
 */
#include "OnsetDetection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "LogMelFeatures.h"
#include "LogCapture.h"

namespace {

TEST(OnsetDetection, EnvelopeKeepsTheFrameCount) {
  at::manual_seed(5);
  const at::Tensor mel = at::rand({128, 5});
  OnsetDetectionImpl onset(1);
  const at::Tensor out = onset.compute_from_mel(mel);
  ASSERT_EQ(out.sizes().vec(), std::vector<int64_t>{5});
  // Frame 4 has no later frame to be compared with, so the output is filled up with zero to keep
  // five entries.
  EXPECT_EQ(out[4].item<float>(), 0.0f);
  // Independent form: lower median of the rectified differences per frame.
  for (int64_t t = 0; t < 4; ++t) {
    const at::Tensor diff = (mel.select(1, t + 1) - mel.select(1, t)).clamp_min(0);
    const at::Tensor sorted = std::get<0>(diff.sort());
    // Of 128 sorted values the lower median is at index (128 - 1) / 2 = 63; the mean of entries 63
    // and 64 would be a different number.
    EXPECT_FLOAT_EQ(out[t].item<float>(), sorted[63].item<float>()) << t;
  }
  // A second call on the same object must give the same result, so no state may carry over from
  // the first.
  EXPECT_TRUE(at::equal(onset.compute_from_mel(mel), out));

  OnsetDetectionImpl lag2(2);
  const at::Tensor env = lag2.compute_onset_env(mel);
  // The unreduced envelope is shorter by the lag: 5 - 2 = 3 frames. The reduced one below has five
  // again, the last two zero.
  ASSERT_EQ(env.sizes().vec(), (std::vector<int64_t>{128, 3}));
  EXPECT_TRUE(at::equal(env, at::relu(mel.slice(1, 2) - mel.slice(1, 0, 3))));
  EXPECT_EQ(lag2.compute_from_mel(mel).slice(0, 3).sum().item<float>(), 0.0f);
}

// The envelope of a long spectrogram is reduced in blocks of frames; the
// frames at the blocks' borders compare across them like any other. The mel
// is laid out frame by frame, as the pipeline holds it.
TEST(OnsetDetection, LongSpectrogramsMatchTheWholeEnvelope) {
  at::manual_seed(9);
  const at::Tensor mel = at::rand({13457, 128}).t();
  OnsetDetectionImpl onset(1);
  const at::Tensor out = onset.compute_from_mel(mel);
  // ATen's median along a dimension returns the lower of the two middle values, so it can stand
  // for the whole envelope in one go.
  const at::Tensor whole = std::get<0>(at::median(at::relu(mel.slice(1, 1) - mel.slice(1, 0, 13456)), 0));
  ASSERT_EQ(out.sizes().vec(), std::vector<int64_t>{13457});
  EXPECT_TRUE(at::equal(out.slice(0, 0, 13456), whole));
  EXPECT_EQ(out[13456].item<float>(), 0.0f);
  // Frames on both sides of round thousands, where a border between blocks would pair the wrong
  // columns if it were off by one.
  for (int64_t t : {999, 1000, 5999, 6000, 11999, 12000, 12999, 13000}) {
    const at::Tensor sorted = std::get<0>((mel.select(1, t + 1) - mel.select(1, t)).clamp_min(0).sort());
    EXPECT_EQ(out[t].item<float>(), sorted[63].item<float>()) << t;
  }
}

// The blocks fall to whichever threads come for them; the envelope is the
// same bit for bit with helpers as on one thread.
TEST(OnsetDetection, SameWithHelpersAsOnOneThread) {
  at::manual_seed(10);
  const at::Tensor mel = at::rand({13457, 128}).t();
  OnsetDetectionImpl onset(1);
  // The thread count outlives this test within the process, so it is put back before the check.
  const int before = at::get_num_threads();
  at::set_num_threads(1);
  const at::Tensor alone = onset.compute_from_mel(mel);
  at::set_num_threads(4);
  const at::Tensor helped = onset.compute_from_mel(mel);
  at::set_num_threads(before);
  EXPECT_TRUE(at::equal(helped, alone));
}

TEST(OnsetDetection, RectifiesAndTakesTheLowerMedian) {
  OnsetDetectionImpl onset(1);
  EXPECT_TRUE(at::equal(onset.compute_from_mel(at::full({128, 6}, 0.25f)), at::zeros({6})));
  // Every band falls: no negative flux.
  const at::Tensor falling = at::arange(6, at::kFloat).flip(0).repeat({128, 1});
  // Each band drops by one per frame, and all of those differences are cut to zero.
  EXPECT_TRUE(at::equal(onset.compute_from_mel(falling), at::zeros({6})));

  // With 64 of 128 bands rising, sorted entries 0 to 63 are zero and the median is 0; with 65
  // rising, entry 63 is already 1. Averaging the two middle values would give 0.5 for the first.
  for (int64_t rising : {64, 65}) {
    at::Tensor mel = at::zeros({128, 2});
    // slice and select are views, so the fill writes into mel itself.
    mel.slice(0, 0, rising).select(1, 1).fill_(1.0f);
    EXPECT_EQ(onset.compute_from_mel(mel)[0].item<float>(), rising == 64 ? 0.0f : 1.0f) << rising;
  }
}

TEST(OnsetDetection, ShortSpectrogramsAndBadLags) {
  OnsetDetectionImpl lag3(3);
  // As many frames as the lag leaves no pair to compare, which is valid and gives zeros.
  EXPECT_TRUE(at::equal(lag3.compute_from_mel(at::rand({8, 3})), at::zeros({3})));
  // No frames at all give an empty envelope, whereas fewer frames than the lag, as in the next
  // line, are an error.
  EXPECT_EQ(OnsetDetectionImpl(1).compute_from_mel(at::zeros({8, 0})).numel(), 0);
  EXPECT_THROW(lag3.compute_from_mel(at::rand({8, 2})), std::invalid_argument);
  EXPECT_THROW(OnsetDetectionImpl(0), std::invalid_argument);
  EXPECT_THROW(OnsetDetectionImpl(-2), std::invalid_argument);
}

TEST(OnsetDetection, LogsItsSizes) {
  // Must exist before the call, since it redirects the log lines that the call writes.
  frontend_test::LogCapture log("onset-log");
  OnsetDetectionImpl(1).compute_from_mel(at::zeros({4, 3}));
  // The whole list is compared, so the order, the trailing spaces and the absence of further lines
  // all count.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Computing onset from mel spec with size: [4, 3] ",
                             "Computing onset envelope - Mels: 4 , Frames: 3 , Lag: 1 ",
                             "Tensor sizes - Current: [4, 2] , Previous: [4, 2] ",
                             "Onset envelope size: [4, 2] ",
                             "Final onset strength size: [3] ",
                         }));
}

TEST(LogMelSpectrogram, CompressesAndPutsTimeFirst) {
  LogMelSpectrogramImpl logMel(1000.0);
  // Two bands of three frames; the result is indexed by frame first, so out[2][0] is the 0.5 of
  // band 0.
  const at::Tensor mel = at::tensor(std::vector<float>{0.0f, 0.001f, 0.5f, 0.0f, 2.0f, 1e-6f}).view({2, 3});
  const at::Tensor out = logMel.compute_from_mel(mel);
  ASSERT_EQ(out.sizes().vec(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  EXPECT_EQ(out[0][0].item<float>(), 0.0f);
  // The compression is log(1 + 1000 * x): 0.001 becomes log(2).
  EXPECT_NEAR(out[1][0].item<float>(), 0.6931472f, 1e-6);
  EXPECT_NEAR(out[2][0].item<float>(), std::log1p(500.0f), 1e-5);
  EXPECT_NEAR(out[1][1].item<float>(), std::log1p(2000.0f), 1e-5);
  // 1000 * 1e-6 is 0.001, small enough that the tolerance has to be tighter than for the other
  // values.
  EXPECT_NEAR(out[2][1].item<float>(), std::log1p(1e-3f), 1e-8);
}

}  // namespace
