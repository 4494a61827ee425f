/*
 * Tests the mel spectrogram that is computed a slice of frames at a time into a tensor supplied by
 * the caller. The caller sizes that tensor, usually with melFrameCount, and melSpectrogramInto
 * fills as many frames as it has columns, from an optional first frame on. The yardstick is the
 * module's own forward over the whole signal, met within a small relative difference, while runs
 * on the same slice grid are compared bit for bit. Batches, views into wider tensors, refused
 * inputs and one comparison with torchaudio complete the set.
 */
#include "SlicedMel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <ATen/ATen.h>

#include "MelFeatures.h"
#include "TestSignal.h"
#include "TorchaudioReference.h"

namespace {

using frontend_test::TorchaudioReference;
using frontend_test::testSignal;
using frontend_test::worstExcess;

// Filled by position, so the order of the fields matters. The lower limit of 30 Hz, the open upper
// limit and the empty norm are the same for all and are set in mel().
struct Settings {
  int64_t sample_rate, n_fft, win_length, hop_length;
  int32_t pad;
  double power;
  std::string normalized;
  bool center;
  std::string pad_mode, mel_scale;
  int64_t n_mels;

  MelSpectrogramImpl mel() const {
    return MelSpectrogramImpl(sample_rate, n_fft, win_length, hop_length, 30.0, std::nullopt, pad, n_mels, power,
                              normalized, center, pad_mode, "", mel_scale, at::kFloat);
  }
};

const Settings kBeatPipeline{44100, 2048, -1, 441, 0, 1.0, "frame_length", true, "reflect", "slaney", 128};

// Largest |sliced - whole| relative to the largest value of the whole.
double relativeDifference(const at::Tensor& sliced, const at::Tensor& whole) {
  // Scaled by the largest value and not element by element, so bands near zero do not blow up the
  // ratio. The whole must not be all zero, as 0 / 0 gives NaN and fails the comparison.
  return ((sliced - whole).abs().max() / whole.abs().max()).item<double>();
}

// The element type has to fit the power: a power of 0 yields complex values. The tensor starts
// uninitialised, so the call has to write each of its frames.
at::Tensor sliced(MelSpectrogramImpl& mel, const at::Tensor& signal, int64_t frames, int64_t sliceFrames) {
  at::Tensor out = at::empty({mel.n_mels, frames}, mel.power == 0.0 ? at::kComplexFloat : at::kFloat);
  melSpectrogramInto(mel, signal, out, sliceFrames);
  return out;
}

TEST(SlicedMel, EveryFrameIsTheWholeTransformsFrame) {
  const std::vector<Settings> settings = {
      kBeatPipeline,
      {22050, 1024, -1, 256, 0, 2.0, "false", true, "reflect", "htk", 64},
      {16000, 512, 400, 160, 0, 1.0, "window", true, "constant", "htk", 40},
      {16000, 256, -1, 100, 3, 1.5, "", true, "reflect", "slaney", 24},
      {16000, 256, 200, 64, 5, 1.0, "", false, "reflect", "htk", 24},
      {16000, 256, -1, 64, 0, 0.0, "frame_length", true, "reflect", "htk", 24},
  };
  for (const Settings& s : settings) {
    MelSpectrogramImpl mel = s.mel();
    // Lengths on and off the hop, and the shortest that gives a frame.
    for (int64_t length : {s.sample_rate * 3, s.sample_rate * 3 + 17, s.center ? s.n_fft / 2 + 1 : s.n_fft}) {
      const at::Tensor signal = testSignal(length, s.sample_rate);
      const at::Tensor whole = mel.forward(signal);
      // The count is worked out from the length alone and sizes the output below, so a mismatch
      // ends the test.
      ASSERT_EQ(melFrameCount(mel, length), whole.size(1));
      // From one frame per slice upwards. Three seconds at the beat settings give 301 frames, so
      // slices of 64 end in a short one of 45.
      for (int64_t sliceFrames : {int64_t{1}, int64_t{7}, int64_t{64}, kMelSliceFrames}) {
        SCOPED_TRACE("n_fft " + std::to_string(s.n_fft) + " length " + std::to_string(length) + " slice " +
                     std::to_string(sliceFrames));
        const at::Tensor ours = sliced(mel, signal, whole.size(1), sliceFrames);
        EXPECT_LE(relativeDifference(ours, whole), 1e-6);
      }
    }
  }
}

TEST(SlicedMel, WritesTheLeadingFramesIntoAView) {
  MelSpectrogramImpl mel = kBeatPipeline.mel();
  const at::Tensor signal = testSignal(44100 * 2, 44100);
  const at::Tensor whole = mel.forward(signal);
  // A column range of a wider result, as the chunks of a long track use it;
  // the columns around it stay untouched.
  at::Tensor out = at::full({128, whole.size(1) + 10}, -1.0f);
  // The view's width sets how many frames are written: two seconds give 201 frames, and columns 5
  // to 204 take the first 200 of them.
  melSpectrogramInto(mel, signal, out.slice(1, 5, 5 + whole.size(1) - 1), 50);
  EXPECT_LE(relativeDifference(out.slice(1, 5, 4 + whole.size(1)), whole.slice(1, 0, whole.size(1) - 1)), 1e-6);
  EXPECT_TRUE(at::equal(out.slice(1, 0, 5), at::full({128, 5}, -1.0f)));
  // The view ends before column 205, which leaves 211 - 205 = 6 columns. Magnitudes cannot be
  // negative, so a -1 that survives was not written.
  EXPECT_TRUE(at::equal(out.slice(1, 4 + whole.size(1)), at::full({128, 6}, -1.0f)));
}

// A long signal's frames computed a run at a time, as the beat pipeline does
// to let go of the samples behind it: runs that start on the slice grid give
// the frames of one run bit for bit, and a run reads no sample before
// melFirstSample of its first frame.
TEST(SlicedMel, RunsFromAFrameOnAreTheWholeRunsFrames) {
  for (const Settings& s : {kBeatPipeline, Settings{16000, 256, -1, 64, 3, 1.5, "", true, "reflect", "slaney", 24},
                            Settings{16000, 256, 200, 64, 5, 1.0, "", false, "reflect", "htk", 24}}) {
    SCOPED_TRACE("n_fft " + std::to_string(s.n_fft));
    MelSpectrogramImpl mel = s.mel();
    const at::Tensor signal = testSignal(s.sample_rate * 3 + 17, s.sample_rate);
    const int64_t frames = melFrameCount(mel, signal.size(0));
    // Slices of 7 frames, the same width as in run() below, as equality to the last bit relies on
    // cutting the frames alike.
    const at::Tensor whole = sliced(mel, signal, frames, 7);
    // Computes count frames beginning at frame first; samples still holds the signal from its
    // beginning, so frame numbers keep their meaning.
    auto run = [&](const at::Tensor& samples, int64_t first, int64_t count) {
      at::Tensor out = at::empty({mel.n_mels, count});
      melSpectrogramInto(mel, samples, out, 7, first);
      return out;
    };
    // The starts 0, 14 and 70 are multiples of the slice width of 7; the last pair asks for the
    // final frame alone.
    for (const auto& [first, count] : {std::pair<int64_t, int64_t>{0, 21}, {14, 70}, {70, frames - 70}, {frames - 1, 1}}) {
      EXPECT_TRUE(at::equal(run(signal, first, count), whole.narrow(1, first, count))) << first;
    }
    // Off the grid the slices differ, the frames stay those of the transform.
    EXPECT_LE(relativeDifference(run(signal, 5, frames - 5), mel.forward(signal).narrow(1, 5, frames - 5)), 1e-6);

    const int64_t first = 14;  // on the slice grid
    // For the beat settings frame 14 is centred on sample 14 * 441 = 6174 and starts 1024 earlier,
    // at 5150.
    const int64_t firstSample = melFirstSample(mel, first);
    // With a first sample of 0 there would be nothing to poison, and the check below would prove
    // nothing.
    ASSERT_GT(firstSample, 0);
    at::Tensor poisoned = signal.clone();
    // NaN spreads through the transform into each bin of a frame, so reading even one of these
    // samples would show in the result.
    poisoned.narrow(0, 0, firstSample).fill_(NAN);
    EXPECT_TRUE(at::equal(run(poisoned, first, frames - first), whole.narrow(1, first, frames - first)));
    // The bound is also tight: the first sample itself does belong to the frame, and poisoning it
    // spoils all of its bands.
    poisoned[firstSample] = NAN;
    EXPECT_TRUE(at::isnan(run(poisoned, first, 1)).all().item<bool>());

    at::Tensor one = at::empty({mel.n_mels, 1});
    // The frame after the last one is out of range even for a single column, and so is a negative
    // one.
    EXPECT_THROW(melSpectrogramInto(mel, signal, one, 7, frames), std::invalid_argument);
    EXPECT_THROW(melSpectrogramInto(mel, signal, one, 7, -1), std::invalid_argument);
  }
}

TEST(SlicedMel, EveryRowOfABatchIsFramedOnItsOwn) {
  // The phrase features' settings: one centred, mirrored window per row.
  MelSpectrogramImpl mel(22050, 1024, -1, 256, 0.0, 11025.0, 0, 64, 2.0, "false", true, "reflect", "", "htk",
                         at::kFloat);
  // The third row is a hundred times quieter, so anything leaking in from a neighbouring row would
  // stand out. Each row gives 1 + 16382 / 256 = 64 frames.
  const at::Tensor batch = at::stack({testSignal(16382, 22050, 1), testSignal(16382, 22050, 2).flip(0),
                                      testSignal(16382, 22050, 3) * 0.01});
  const at::Tensor whole = mel.forward(batch);
  ASSERT_EQ(whole.sizes().vec(), (std::vector<int64_t>{3, 64, 64}));
  for (int64_t sliceFrames : {int64_t{5}, kMelSliceFrames}) {
    at::Tensor out = at::empty({3, 64, 64});
    melSpectrogramInto(mel, batch, out, sliceFrames);
    for (int64_t row = 0; row < 3; ++row) {
      // Measured row by row, so that the loud rows do not hide an error in the quiet one.
      EXPECT_LE(relativeDifference(out[row], whole[row]), 1e-6) << row << " " << sliceFrames;
    }
  }
  // Two output rows for three signals are refused.
  at::Tensor wrongRows = at::empty({2, 64, 64});
  EXPECT_THROW(melSpectrogramInto(mel, batch, wrongRows), std::invalid_argument);
}

TEST(SlicedMel, MatchesTorchaudioOnTheBeatPipelinesSettings) {
  TorchaudioReference reference;
  const at::Tensor signal = testSignal(44100 * 4 + 300, 44100);
  MelSpectrogramImpl mel = kBeatPipeline.mel();
  // These settings repeat kBeatPipeline and the fixed values in Settings::mel() by hand, so a
  // change there has to be made here too.
  reference.add("{\"kind\": \"melspec\", " + reference.input(signal) +
                ", \"sample_rate\": 44100, \"n_fft\": 2048, \"win_length\": -1, \"hop_length\": 441, \"f_min\": 30.0,"
                " \"f_max\": null, \"pad\": 0, \"n_mels\": 128, \"power\": 1.0, \"normalized\": \"frame_length\","
                " \"center\": true, \"pad_mode\": \"reflect\", \"norm\": \"\", \"mel_scale\": \"slaney\"}");
  const auto results = reference.run();
  ASSERT_EQ(results.size(), 1u);
  // 1 + 176700 / 441 = 401 frames, so slices of 100 leave a single frame for the last one.
  const at::Tensor ours = sliced(mel, signal, melFrameCount(mel, signal.size(0)), 100);
  EXPECT_EQ(ours.sizes().vec(), results[0].shape);
  EXPECT_LE(worstExcess(ours, results[0]), 0.0);
}

TEST(SlicedMel, RefusesWhatTheWholeTransformRefuses) {
  const at::Tensor signal = testSignal(4000, 16000);
  Settings unknownMode{16000, 256, -1, 64, 0, 1.0, "", true, "replicate", "htk", 24};
  MelSpectrogramImpl replicate = unknownMode.mel();
  try {
    // The module is built without complaint; the mode is refused once the frames are computed,
    // with the same message as from forward.
    sliced(replicate, signal, 10, 4);
    ADD_FAILURE() << "replicate accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid pad_mode: replicate");
  }

  // A window longer than the transform.
  Settings longWindow{16000, 256, 300, 64, 0, 1.0, "", true, "reflect", "htk", 24};
  MelSpectrogramImpl tooLong = longWindow.mel();
  // A window of 300 samples does not fit an FFT of 256, and this too surfaces at the transform and
  // not at construction.
  EXPECT_THROW(sliced(tooLong, signal, 10, 4), c10::Error);

  MelSpectrogramImpl mel = kBeatPipeline.mel();
  // 1024 samples cannot be mirrored by 1024; none at all cannot either.
  EXPECT_THROW(sliced(mel, testSignal(1024, 44100), 3, 1), c10::Error);
  at::Tensor none = at::empty({128, 1});
  EXPECT_THROW(melSpectrogramInto(mel, at::empty({0}), none), c10::Error);
  // More frames than the signal has.
  EXPECT_THROW(sliced(mel, testSignal(44100, 44100), 102, 10), std::invalid_argument);
  EXPECT_EQ(melFrameCount(mel, 44100), 101);
  // Ten minutes of samples: 26460000 / 441 = 60000 hops and one frame more.
  EXPECT_EQ(melFrameCount(mel, 26460000), 60001);
}

}  // namespace
