#pragma once
// Synthetic activations for the tracker tests: smeared impulses at known beat
// times, with uniform noise, as a beat model's output looks.
#include <cstdint>
#include <vector>

namespace pulsewright_test {

// Beat times in seconds of a tempo that moves linearly from `start_bpm` to
// `end_bpm` over `duration` seconds, the first beat at `first_beat`.
std::vector<double> beat_times(double start_bpm, double end_bpm, double duration, double first_beat);

// One activation per frame: each beat a smeared impulse of height `peak`
// around its frame position, plus uniform noise in [0, `noise`), clipped to
// [0, 1].
std::vector<double> smeared_activations(const std::vector<double>& times, double duration, double fps, double peak,
                                        double noise, uint32_t seed);

// Truth beats not matched by a detected beat within `tolerance` frames, and
// detected beats that match no truth beat.
struct BeatMatch {
  int missed = 0;
  int extra = 0;
};
BeatMatch match_beats(const std::vector<double>& truth, const std::vector<double>& detected, double fps, int tolerance);

}  // namespace pulsewright_test
