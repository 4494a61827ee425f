#pragma once
// Refinement of beat times against the audio and onset envelope of the same
// track: windows of beats snap onto the evenly spaced frames with the most
// onset energy, beats the audio confirms are marked strong, weak beats
// between strong ones move onto the even grid where the envelope supports
// it, and runs of strong beats are collected and smoothed.
//
// Units: times in seconds; `sample_rate` audio samples per second;
// `hop_length` audio samples per envelope frame (both positive). Progress
// goes to standard output.
//
// Threads: one thread at a time may call process_beats (it replaces
// `beat_groups`); the other operations only read the two rates.
#include <Eigen/Core>
#include <string>
#include <vector>

#include "MixloomExport.h"

namespace Mixloom {

struct MIXLOOM_EXPORT BeatInfo2 {
  double time;          // -99.0 marks a beat without audio to analyse
  bool is_strong;       // the audio confirms the beat
  bool is_realigned;    // moved by find_and_realign_weak_beats
  double amplitude;     // largest absolute sample within 5 ms
  double onset_strength;
};

class MIXLOOM_EXPORT BeatAnalyzer {
 public:
  BeatAnalyzer(int sample_rate, int hop_length);

  // One refined time per input time: the mean of the positions the beat
  // snapped to in the windows of window_size beats that hold it. Fewer than
  // window_size beats, or a window_size below 2, return the input.
  Eigen::VectorXd refine_beats(const Eigen::VectorXd& beat_times, const Eigen::VectorXd& onset_envelope,
                               int window_size) const;

  // The amplitude and onset value at `time` and the strong verdict. A time
  // whose 5 ms audio window holds no sample gives time -99.0.
  BeatInfo2 analyze_beat(double time, const Eigen::VectorXd& audio, const Eigen::VectorXd& onset_envelope) const;

  // Runs of beats that hold at most max_weak_run consecutive weak beats,
  // kept when they hold min_group_size beats or more.
  std::vector<std::vector<BeatInfo2>> group_strong_beats(const std::vector<BeatInfo2>& beats, int min_group_size,
                                                         int max_weak_run) const;

  // Moves each interior time toward the midpoint of its neighbours, at most
  // max_step per pass and max_shift in all.
  Eigen::VectorXd smooth_beat_times(const Eigen::VectorXd& times, double max_shift, int iterations,
                                    double max_step) const;

  // Largest envelope value, with its sign, within window_ms on either side
  // of `time`; 0.0 when the window holds no frame.
  double find_onset_in_window(double time, const Eigen::VectorXd& onset_envelope, double window_ms) const;

  // Gaps of 1..max_gap weak beats between two strong beats move onto the
  // even grid between them when every grid position has an onset of at
  // least min_onset. Beats are never added, removed or reordered.
  std::vector<BeatInfo2> find_and_realign_weak_beats(const std::vector<BeatInfo2>& beats,
                                                     const Eigen::VectorXd& onset_envelope, int max_gap,
                                                     double min_onset) const;

  // The whole refinement; replaces `beat_groups` with the smoothed groups of
  // ten or more consecutive strong beats.
  std::vector<BeatInfo2> process_beats(const Eigen::VectorXd& beat_times, const Eigen::VectorXd& audio,
                                       const Eigen::VectorXd& onset_envelope);

  // Writes prefix + "_strong_beats.bin", "_weak_beats.bin",
  // "_realigned_beats.bin", "_original_beats.bin" and "_corrected_beats.bin":
  // bare little-endian 64-bit doubles. A file that cannot be opened is
  // skipped.
  void save_results(const std::string& prefix, const std::vector<BeatInfo2>& beats,
                    const Eigen::VectorXd& input_times) const;

  int sample_rate;
  int hop_length;
  std::vector<std::vector<BeatInfo2>> beat_groups;

 private:
  long long frame_of(double time) const;
};

}  // namespace Mixloom
