#include "BeatPipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include "LogMelFeatures.h"
#include "MelFeatures.h"
#include "SlicedMel.h"
#include "ModelFolder.h"

namespace {

std::shared_ptr<MelSpectrogramImpl> melModule() {
  return std::make_shared<MelSpectrogramImpl>(44100, 2048, -1, 441, 30.0, 11000.0, 0, 128, 1.0, "frame_length", true,
                                              "reflect", "", "slaney", torch::kFloat32);
}

std::vector<float> noise(size_t n) {
  const at::Tensor values = torch::rand({static_cast<int64_t>(n)}) - 0.5;
  return std::vector<float>(values.data_ptr<float>(), values.data_ptr<float>() + n);
}

}  // namespace

TEST(ModelInput, TenSecondsGiveTheModelsShape) {
  const std::vector<float> samples = noise(441000);
  const at::Tensor mel = generateMelSpectrogram(samples, melModule(), 600);
  EXPECT_EQ(mel.sizes(), (c10::IntArrayRef{128, 1001}));
  const at::Tensor logmel = torch::log1p(mel * 1000.0).t();
  LogMelSpectrogramImpl logMel(1000.0);
  const at::Tensor input = logMelModelInput(logMel, mel);
  EXPECT_EQ(input.sizes(), (c10::IntArrayRef{1, 1, 1005, 128}));
  EXPECT_EQ(input.slice(2, 0, 2).abs().sum().item<double>(), 0.0);
  EXPECT_EQ(input.slice(2, 1003, 1005).abs().sum().item<double>(), 0.0);
  EXPECT_TRUE(torch::equal(input[0][0].slice(0, 2, 1003), logmel));
}

TEST(ModelInput, LogMelBlocksJoinIntoOneInput) {
  // More frames than one block of log-mel frames, and not a multiple of it;
  // laid out band by band and frame by frame (as the pipeline makes it).
  for (const at::Tensor& mel : {torch::rand({128, 13457}), torch::rand({13457, 128}).t()}) {
    LogMelSpectrogramImpl logMel(1000.0);
    const at::Tensor expected =
        torch::constant_pad_nd(torch::log1p(mel * 1000.0).t().unsqueeze(0).unsqueeze(0), {0, 0, 2, 2}, 0.0);
    EXPECT_TRUE(torch::equal(logMelModelInput(logMel, mel), expected));
  }
}

// The blocks fall to whichever threads come for them; the input is the same
// bit for bit with helpers as on one thread.
TEST(ModelInput, SameWithHelpersAsOnOneThread) {
  const at::Tensor mel = torch::rand({13457, 128}).t() * 0.01;
  LogMelSpectrogramImpl logMel(1000.0);
  const int before = at::get_num_threads();
  at::set_num_threads(1);
  const at::Tensor alone = logMelModelInput(logMel, mel);
  at::set_num_threads(4);
  const at::Tensor helped = logMelModelInput(logMel, mel);
  at::set_num_threads(before);
  EXPECT_TRUE(torch::equal(helped, alone));
}

// The chunks' frames as one transform of each chunk gives them: its own
// centring pad, the frame at its end left to the next chunk, a remainder the
// pad cannot take merged into the chunk before.
at::Tensor chunkByChunk(const std::vector<float>& samples, int64_t chunk) {
  auto mel = melModule();
  const int64_t n = static_cast<int64_t>(samples.size());
  std::vector<at::Tensor> parts;
  for (int64_t start = 0; start < n; start += chunk) {
    int64_t end = std::min(start + chunk, n);
    if (n - end > 0 && n - end <= 1024) end = n;
    at::Tensor part = mel->forward(torch::tensor(std::vector<float>(samples.begin() + start, samples.begin() + end)));
    parts.push_back(end < n ? part.slice(1, 0, (end - start) / 441) : part);
    if (end == n) break;
  }
  return torch::cat(parts, 1);
}

TEST(ChunkedMelSpectrogram, SlicesGiveEachChunksOwnTransform) {
  for (size_t n : {size_t{44100 * 3 + 5000}, size_t{44100 * 2 + 700}, size_t{30000}}) {
    const std::vector<float> samples = noise(n);
    const at::Tensor expected = chunkByChunk(samples, 44100);
    const at::Tensor mel = generateMelSpectrogram(samples, melModule(), 1);
    ASSERT_EQ(mel.sizes(), expected.sizes()) << n;
    EXPECT_LE(((mel - expected).abs().max() / expected.abs().max()).item<double>(), 1e-6) << n;
  }
}

// Chunks of one second stand in for the 600 s chunks of a real analysis: the
// rule is the same, the signals are 600 times shorter.
TEST(ChunkedMelSpectrogram, FrameICentresOnSample441TimesIAcrossBorders) {
  const std::vector<float> samples = noise(44100 * 3 + 5000);
  const at::Tensor whole = generateMelSpectrogram(samples, melModule(), 10);
  const at::Tensor chunked = generateMelSpectrogram(samples, melModule(), 1);
  ASSERT_EQ(chunked.size(1), 1 + static_cast<int64_t>(samples.size()) / 441);
  ASSERT_EQ(chunked.sizes(), whole.sizes());
  // Away from the borders (where the reflection pad stands in for the
  // neighbouring chunk) the frames are those of one transform of the whole.
  for (int64_t frame : {50, 97, 103, 150, 197, 203, 250, 297, 303, 310}) {
    EXPECT_TRUE(torch::allclose(chunked.select(1, frame), whole.select(1, frame), 1e-4, 1e-6)) << frame;
  }
}

TEST(ChunkedMelSpectrogram, ShortLastChunksAreMergedNotFailed) {
  // With 1 s chunks: 44,100 samples give 101 frames; 44,100 + 1,025 two
  // chunks and 1 + 45,125 / 441 = 103 frames; 44,100 + 500 cannot be padded
  // on its own and is merged, 102 frames. The 600 s analogues are 26,460,000
  // -> 60,001, 26,461,025 -> 60,003 and 26,460,500 -> 60,002 frames.
  for (const auto& [n, frames] : {std::pair<size_t, int64_t>{44100, 101}, {45125, 103}, {44600, 102}, {1025, 3}}) {
    EXPECT_EQ(generateMelSpectrogram(noise(n), melModule(), 1).size(1), frames) << n;
  }
  EXPECT_ANY_THROW(generateMelSpectrogram({}, melModule(), 1));
  EXPECT_ANY_THROW(generateMelSpectrogram(noise(1000), melModule(), 1));
}

// Chunks longer than one run of frames, each written run by run; samples
// taken over are let go behind each run, and noise in every sample shows a
// frame that read a sample let go too early.
TEST(ChunkedMelSpectrogram, RunsOfAChunkAreTheChunkBitForBit) {
  const std::vector<float> samples = noise(44100 * 320 + 777);
  auto mel = melModule();
  at::Tensor whole = torch::empty({static_cast<int64_t>(samples.size()) / 441 + 1, 128}).t();
  melSpectrogramInto(*mel, torch::tensor(samples), whole);
  EXPECT_TRUE(torch::equal(generateMelSpectrogram(samples, mel, 600), whole));
  EXPECT_TRUE(torch::equal(generateMelSpectrogram(std::vector<float>(samples), mel, 600), whole));
  // Chunks of 200 s: two runs in each of the first two, one in the last.
  const at::Tensor chunked = generateMelSpectrogram(samples, mel, 200);
  ASSERT_EQ(chunked.sizes(), whole.sizes());
  EXPECT_TRUE(torch::equal(generateMelSpectrogram(std::vector<float>(samples), mel, 200), chunked));
}

// Samples handed over are let go chunk by chunk as the front end reads them;
// the later chunks must still see their own samples, so the beats of a track
// that crosses a chunk border are the beats of the borrowed samples.
TEST(ProcessAudio, SamplesTakenOverGiveTheSameBeats) {
  std::vector<float> samples(605 * 44100 + 3000, 0.0f);
  for (size_t start = 0; start < samples.size(); start += 22050) {
    const float level = start % 88200 == 0 ? 1.0f : 0.4f;
    for (size_t k = 0; k < 300 && start + k < samples.size(); ++k) {
      samples[start + k] = level * std::sin(2.0f * 3.14159265f * 1000.0f * k / 44100.0f) * std::exp(-(k / 60.0f));
    }
  }
  const std::string model = testModel("beat_fold_0.pt");
  const ProcessResult borrowed = processAudio(samples, model, 1);
  const ProcessResult owned = processAudio(std::vector<float>(samples), model, 1);
  ASSERT_GT(borrowed.beatTimes.size(), 1200u);
  EXPECT_EQ(owned.beatTimes, borrowed.beatTimes);
  EXPECT_EQ(owned.beats, borrowed.beats);
  EXPECT_EQ(owned.beats_aligned, borrowed.beats_aligned);
  EXPECT_EQ(owned.stableBPM, borrowed.stableBPM);
}
