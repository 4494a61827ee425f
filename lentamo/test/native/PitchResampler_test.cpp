/*
 * Checks PitchResampler with signals whose correct result can be calculated: steady tones for
 * level and aliasing, single impulses for timing. A resampler is prepared, given its pitch,
 * started on 512 frames of context and then pushed chunk by chunk, each push returning the number
 * of output frames made. Dividing an input distance by the pitch gives the output distance, which
 * the timing tests rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PitchResampler.h"

using lentamo_kit::PitchResampler;

namespace {

constexpr double kRate = 44100;

// Interleaved stereo, both channels alike.
std::vector<float> stereo(const std::vector<double>& mono) {
  std::vector<float> out(2 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = static_cast<float>(mono[i]);
  return out;
}

std::vector<double> tone(double frequency, int frames, double level = 0.5) {
  std::vector<double> x(frames);
  for (int i = 0; i < frames; ++i) x[i] = level * std::sin(2 * M_PI * frequency * i / kRate);
  return x;
}

// Resamples `input` (interleaved stereo) from frame 512 on, the first 512
// frames as context, pushed in chunks of `chunk`; returns the left channel.
std::vector<float> resample(const std::vector<float>& input, double pitch, int chunk) {
  PitchResampler resampler;
  resampler.prepare(512);
  resampler.setPitch(pitch);
  resampler.start(input.data(), 512, 512);
  const int frames = static_cast<int>(input.size() / 2);
  // Each push has room for 4096 output frames. The lowest pitch used here, 0.75, makes about 683
  // frames from a chunk of 512, so the room is ample.
  std::vector<float> out(2 * 4096), left;
  for (int at = 512; at < frames; at += chunk) {
    const int n = std::min(chunk, frames - at);
    const int64_t made = resampler.push(input.data() + 2 * at, n, out.data(), 4096);
    for (int64_t i = 0; i < made; ++i) {
      EXPECT_EQ(out[2 * i], out[2 * i + 1]);
      left.push_back(out[2 * i]);
    }
  }
  return left;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / (to - from));
}

}  // namespace

TEST(PitchResampler, KeepsTheLevelAndCutsWhatWouldFoldBack) {
  // At pitch 2 a 16 kHz tone would become 32 kHz, which folds to 12.1 kHz at this rate. That row's
  // limit is -60 + 20, so whatever remains must lie below -40 dB.
  struct Case {
    double frequency, pitch, gainDb, tolerance;
  };
  // Pass band: level kept. Above the lowered cut-off (pitch 2 halves the
  // band to 11 kHz): a 16 kHz tone must not come back folded.
  for (const Case& c : {Case{440, 0.8, 0, 0.05}, Case{440, 1.25, 0, 0.05}, Case{5000, 1.5, 0, 0.1},
                        Case{16000, 2.0, -60, 20}}) {
    const std::vector<float> out = resample(stereo(tone(c.frequency, 44100)), c.pitch, 512);
    // The reference is the RMS of a sine with peak 0.5, so 0 dB means an unchanged level. Only the
    // middle half is measured, away from the edges of the signal.
    const double gain = 20 * std::log10(rms(out, out.size() / 4, 3 * out.size() / 4) / (0.5 / std::sqrt(2.0)));
    if (c.gainDb < 0) {
      EXPECT_LT(gain, c.gainDb + c.tolerance) << c.frequency << " at " << c.pitch;
    } else {
      EXPECT_NEAR(gain, c.gainDb, c.tolerance) << c.frequency << " at " << c.pitch;
    }
  }
}

TEST(PitchResampler, AnImpulseComesOutAtItsTimeOverThePitch) {
  for (double pitch : {0.75, 1.19, 2.0}) {
    std::vector<double> x(20000, 0.0);
    const int at = 512 + 7001;
    x[at] = 1.0;
    const std::vector<float> out = resample(stereo(x), pitch, 512);
    size_t peak = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
    }
    // Output time starts after the context, hence the 512 taken off: 7001 frames at pitch 0.75 put
    // the peak near 9334.7, at pitch 2 near 3500.5.
    EXPECT_NEAR(static_cast<double>(peak), (at - 512) / pitch, 1.0) << pitch;
  }
}

TEST(PitchResampler, TheOutputDoesNotDependOnHowTheInputIsCut) {
  const std::vector<float> input = stereo(tone(1234, 30000));
  const std::vector<float> whole = resample(input, 1.1, 512);
  // The comparison is exact, so position and filter history must carry over between pushes without
  // any rounding that depends on the chunk size.
  EXPECT_EQ(resample(input, 1.1, 37), whole);
  EXPECT_EQ(resample(input, 1.1, 300), whole);
}

TEST(PitchResampler, APitchChangeAtAFrameSplitsTheStepAcrossIt) {
  // From 1.19 to 0.84 at stream frame 512 + 3000.5, set before the frames
  // around it are pushed: an impulse after it comes out at the time of each
  // pitch for its share, whatever the chunks.
  const int change = 3000;
  // The change falls inside a chunk both times: 440.5 frames into the sixth chunk of 512, and 3.5
  // frames into a chunk of 37.
  for (int chunk : {512, 37}) {
    std::vector<double> x(20000, 0.0);
    const int at = 512 + 9001;
    x[at] = 1.0;
    const std::vector<float> input = stereo(x);
    PitchResampler resampler;
    resampler.prepare(512);
    resampler.setPitch(1.19);
    resampler.start(input.data(), 512, 512);
    // The position counts from the start of the stream, context included, and may lie ahead of
    // what has been pushed.
    resampler.setPitchAt(512 + change + 0.5, 0.84);
    std::vector<float> out(2 * 4096), left;
    for (int from = 512; from < static_cast<int>(input.size() / 2); from += chunk) {
      const int n = std::min<int>(chunk, static_cast<int>(input.size() / 2) - from);
      const int64_t made = resampler.push(input.data() + 2 * from, n, out.data(), 4096);
      for (int64_t i = 0; i < made; ++i) left.push_back(out[2 * i]);
    }
    size_t peak = 0;
    for (size_t i = 1; i < left.size(); ++i) {
      if (std::fabs(left[i]) > std::fabs(left[peak])) peak = i;
    }
    // 3000.5 frames at 1.19 give about 2521.4 and the remaining 6000.5 at 0.84 about 7143.5, so
    // the peak is due near 9664.9.
    const double expected = (change + 0.5) / 1.19 + (at - 512 - change - 0.5) / 0.84;
    EXPECT_NEAR(static_cast<double>(peak), expected, 1.0) << chunk;
  }
}
