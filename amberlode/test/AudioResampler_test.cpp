/*
 * Checks a resampler that does all its work in the constructor, from separate float channels to a
 * finished result. Sine tones serve as input, because the same tone can be computed directly at
 * the new rate and compared. Bad arguments must throw with fixed messages, and the options set on
 * the libswresample context are read back through its option API.
 */
#include "AudioResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

extern "C" {
#include <libavutil/opt.h>
}

using namespace amberlode;

namespace {

std::vector<float> sine(size_t n, double frequency, double rate) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / rate));
  return out;
}

// Hands back the message so that a test can compare it. The fallback text equals no expected
// message, so a missing throw shows up as a mismatch.
std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(succeeded)";
}

}  // namespace

TEST(AudioResampler, ArgumentChecksInOrder) {
  const std::vector<float> one(100, 0.1f);
  // The first two cases break several rules at once, and the message tells which check comes
  // first: no input, a rate of 0 and 3 output channels are reported as empty input.
  struct Case {
    std::vector<std::vector<float>> input;
    int from, to, channels;
    const char* message;
  } cases[] = {
      {{}, 0, 0, 3, "Input channels cannot be empty"},
      {{one}, 0, 44100, 3, "Sample rates must be positive"},
      {{one}, 44100, -1, 1, "Sample rates must be positive"},
      {{one}, 44100, 48000, 3, "Output channels must be 1 or 2"},
      {{one, one, one}, 44100, 48000, 2, "Input channels must be 1 or 2"},
      {{one, std::vector<float>(50)}, 44100, 48000, 2, "Input channels must have the same length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failure([&] { AudioResampler(c.input, c.from, c.to, c.channels); }), c.message);
  }
}

TEST(AudioResampler, MonoToStereoUpsampled) {
  const size_t n = 44100;
  AudioResampler resampler({sine(n, 440, 44100)}, 44100, 48000, 2);
  const auto& out = resampler.getOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), static_cast<size_t>(resampler.getOutputSampleCount()));
  EXPECT_EQ(out[1].size(), out[0].size());
  // One second of input should become 44100 * 48000 / 44100 = 48000 samples, give or take 2.
  EXPECT_NEAR(static_cast<double>(resampler.getOutputSampleCount()), n * 48000.0 / 44100, 2);
  // Default rematrixing sends mono to both sides equally.
  EXPECT_EQ(out[0], out[1]);
  // The tone survives: compare against the ideal signal away from the edges.
  auto ideal = [](size_t i) { return 0.5 * std::sin(2 * M_PI * 440 * i / 48000.0); };
  // cross / power is the least-squares factor that brings the ideal tone closest to the output, so
  // the level is measured apart from the shape.
  double cross = 0, power = 0;
  // The first and last 1000 samples are left out because the filter reaches past the signal there.
  // The bound is written as a sum since size() - 1000 would wrap around for a shorter output.
  for (size_t i = 1000; i + 1000 < out[0].size(); ++i) {
    cross += out[0][i] * ideal(i);
    power += ideal(i) * ideal(i);
  }
  const double gain = cross / power;
  EXPECT_NEAR(gain, M_SQRT1_2, 0.01);  // a centre channel goes to each side at -3 dB
  double worst = 0;
  // With the gain taken out, what remains is distortion or a shift in time.
  for (size_t i = 1000; i + 1000 < out[0].size(); ++i) worst = std::max(worst, std::fabs(out[0][i] - gain * ideal(i)));
  EXPECT_LT(worst, 1e-3);
}

TEST(AudioResampler, UpsamplingOptionsOnlyWhenRaisingTheRate) {
  const std::vector<float> in = sine(1000, 440, 22050);
  AudioResampler up({in}, 22050, 44100, 1);
  double cutoff = 0;
  int64_t filterSize = 0;
  // The av_opt getters take a non-const pointer although they only read.
  auto* context = const_cast<SwrContext*>(up.getContext());
  ASSERT_GE(av_opt_get_double(context, "cutoff", 0, &cutoff), 0);
  ASSERT_GE(av_opt_get_int(context, "filter_size", 0, &filterSize), 0);
  EXPECT_DOUBLE_EQ(cutoff, 0.475);
  EXPECT_EQ(filterSize, 128);

  AudioResampler down({in}, 22050, 16000, 1);
  context = const_cast<SwrContext*>(down.getContext());
  ASSERT_GE(av_opt_get_int(context, "filter_size", 0, &filterSize), 0);
  EXPECT_EQ(filterSize, 32);  // libswresample's default
}

TEST(AudioResampler, EqualRatesKeepTheSamples) {
  const std::vector<float> left = sine(5000, 440, 44100);
  const std::vector<float> right = sine(5000, 660, 44100);
  AudioResampler same({left, right}, 44100, 44100, 2);
  // At equal rates the samples must come through unfiltered, so the comparison is exact.
  EXPECT_EQ(same.getOutput()[0], left);
  EXPECT_EQ(same.getOutput()[1], right);
}

TEST(AudioResampler, EmptyInputGivesEmptyChannels) {
  // A single channel without samples is valid input, unlike having no channels at all, and still
  // yields both output channels.
  AudioResampler empty({std::vector<float>{}}, 44100, 48000, 2);
  EXPECT_EQ(empty.getOutputSampleCount(), 0);
  ASSERT_EQ(empty.getOutput().size(), 2u);
  EXPECT_TRUE(empty.getOutput()[0].empty());
}
