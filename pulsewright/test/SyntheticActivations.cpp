/*
 * Makes beat times, turns them into a noisy activation curve, and scores detected beats against
 * the true ones. Times are in seconds throughout and become frames only by multiplying with fps.
 * The noise comes from a generator seeded by the caller, so a test sees the same curve on each
 * run.
 */
#include "SyntheticActivations.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace pulsewright_test {

std::vector<double> beat_times(double start_bpm, double end_bpm, double duration, double first_beat) {
  std::vector<double> times;
  for (double t = first_beat; t < duration;) {
    times.push_back(t);
    // The tempo at the current beat sets the gap to the next: from 60 to 120 bpm over 10 s, the
    // beat at 0 s is followed 1 s later, one at 5 s (90 bpm) after 0.667 s.
    const double bpm = start_bpm + (end_bpm - start_bpm) * (t / duration);
    t += 60.0 / bpm;
  }
  return times;
}

std::vector<double> smeared_activations(const std::vector<double>& times, double duration, double fps, double peak,
                                        double noise, uint32_t seed) {
  const auto frames = static_cast<std::size_t>(std::lround(duration * fps));
  std::vector<double> activations(frames, 0.0);
  for (double time : times) {
    const double centre = time * fps;
    // A centre of 10.4 covers frames 7 to 14; the clamps keep the window inside the vector.
    const long lo = std::max(0L, static_cast<long>(std::floor(centre)) - 3);
    const long hi = std::min(static_cast<long>(frames) - 1, static_cast<long>(std::ceil(centre)) + 3);
    for (long k = lo; k <= hi; ++k) {
      const double distance = (static_cast<double>(k) - centre) / 0.8;
      // Taking the maximum keeps overlapping beats from adding up beyond the peak.
      activations[static_cast<std::size_t>(k)] =
          std::max(activations[static_cast<std::size_t>(k)], peak * std::exp(-0.5 * distance * distance));
    }
  }
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> jitter(0.0, noise);
  for (double& a : activations) a = std::clamp(a + jitter(random), 0.0, 1.0);
  return activations;
}

BeatMatch match_beats(const std::vector<double>& truth, const std::vector<double>& detected, double fps,
                      int tolerance) {
  const auto near = [&](double a, double b) {
    // Both times are rounded to frames first: at 100 fps, 0.504 and 0.516 become 50 and 52, which
    // a tolerance of 1 rejects.
    return std::fabs(std::round(a * fps) - std::round(b * fps)) <= tolerance;
  };
  BeatMatch match;
  for (double t : truth) {
    if (std::none_of(detected.begin(), detected.end(), [&](double d) { return near(t, d); })) ++match.missed;
  }
  for (double d : detected) {
    if (std::none_of(truth.begin(), truth.end(), [&](double t) { return near(t, d); })) ++match.extra;
  }
  return match;
}

}  // namespace pulsewright_test
