/*
 * Refines beat times in stages, with process_beats driving the other methods. It snaps
 * neighbouring beats onto onset energy, judges each against the audio, and moves weak beats onto
 * the grid between strong ones. Runs of strong beats are then snapped again over longer windows
 * and smoothed. Those last times go only into beat_groups; the returned records keep the times
 * from before that stage. save_results is a separate step that writes whichever records it is
 * given.
 */
#include "BeatAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>

#include "BeatGridMath.h"
#include "SignalWindow.h"

namespace Mixloom {

using pulsewright_detail::clampWindow;
using pulsewright_detail::roundIndex;
using pulsewright_detail::truncIndex;

namespace {

// process_beats finds this marker with ==, which works because analyze_beat returns this same
// constant without arithmetic on it.
constexpr double kMissingTime = -99.0;

void write_doubles(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  std::vector<char> bytes(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t bits;
    // Copying the bits into an integer lets the shifts below pick bytes by value, so the file is
    // little-endian whatever the byte order of the machine.
    std::memcpy(&bits, &values[i], 8);
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

BeatAnalyzer::BeatAnalyzer(int sample_rate_, int hop_length_) : sample_rate(sample_rate_), hop_length(hop_length_) {}

long long BeatAnalyzer::frame_of(double time) const { return truncIndex((time * sample_rate) / hop_length); }

Eigen::VectorXd BeatAnalyzer::refine_beats(const Eigen::VectorXd& beat_times, const Eigen::VectorXd& onset_envelope,
                                           int window_size) const {
  const Eigen::Index n = beat_times.size();
  if (window_size < 2 || n < window_size) return beat_times;
  const long long frames = onset_envelope.size();
  const double frame_seconds = static_cast<double>(hop_length) / sample_rate;
  std::vector<long long> f(static_cast<std::size_t>(n));
  for (Eigen::Index k = 0; k < n; ++k) f[k] = roundIndex((beat_times[k] * sample_rate) / hop_length);

  // The search reaches 10 ms back but 40 ms ahead. At 44100 samples per second and 441 per frame
  // that is back = 1 and ahead = 5; since the end is exclusive, starts from f - 1 to f + 4 are
  // tried.
  const long long back = truncIndex(0.01 * sample_rate / hop_length);
  const long long ahead = truncIndex(sample_rate * 0.04 / hop_length) + 1;
  std::vector<double> snapped_sum(static_cast<std::size_t>(n), 0.0);
  std::vector<int> snapped_count(static_cast<std::size_t>(n), 0);
  std::vector<long long> candidate(static_cast<std::size_t>(window_size));
  std::vector<long long> winner(static_cast<std::size_t>(window_size));

  // The windows overlap, so a beat can be placed by several of them. With window_size 2, beat k is
  // placed by the windows starting at k - 1 and k, except at the two ends of the list.
  for (Eigen::Index i = 0; i + window_size <= n; ++i) {
    // Mean spacing in frames, kept fractional so that rounding does not add up along the window.
    // Eight beats spanning 350 frames give 350 / 7 = 50.
    const double interval = static_cast<double>(f[i + window_size - 1] - f[i]) / (window_size - 1);
    const long long lo = std::max(f[i] - back, 0LL);
    const long long hi = std::min(f[i] + ahead, frames);
    bool scored = false;
    double best = 0.0;
    for (long long s = lo; s < hi; ++s) {
      double score = 0.0;
      bool inside = true;
      for (int m = 0; m < window_size && inside; ++m) {
        candidate[m] = s + truncIndex(m * interval);
        inside = candidate[m] >= 0 && candidate[m] < frames;
        if (inside) score += onset_envelope[candidate[m]];
      }
      // A start that pushes even one beat outside the envelope is dropped whole, so the scores
      // compared are sums over the same number of frames.
      if (!inside) continue;
      // The flag, rather than a starting score of 0, lets a window with only negative sums still
      // have a winner. On equal scores the earliest start stays.
      if (!scored || score > best) {
        best = score;
        winner = candidate;
        scored = true;
      }
    }
    if (!scored) continue;
    for (int m = 0; m < window_size; ++m) {
      snapped_sum[i + m] += static_cast<double>(winner[m]) * frame_seconds;
      ++snapped_count[i + m];
    }
  }

  // Starting from the input leaves a beat in place when none of its windows had a usable start.
  Eigen::VectorXd refined = beat_times;
  for (Eigen::Index k = 0; k < n; ++k)
    if (snapped_count[k] > 0) refined[k] = snapped_sum[k] / snapped_count[k];
  return refined;
}

BeatInfo2 BeatAnalyzer::analyze_beat(double time, const Eigen::VectorXd& audio,
                                     const Eigen::VectorXd& onset_envelope) const {
  const long long centre = truncIndex(time * sample_rate);
  const long long half = truncIndex(sample_rate * 0.005);
  const auto window = clampWindow(centre - half, centre + half, audio.size());
  if (window.empty()) return {kMissingTime, false, false, 0.0, 0.0};
  const double amp = pulsewright_detail::windowAbsMax(audio, window);
  const long long frame = frame_of(time);
  // A frame outside the envelope counts as onset 0, which rules out a strong verdict however loud
  // the audio is.
  const double onset = frame >= 0 && frame < onset_envelope.size() ? onset_envelope[frame] : 0.0;
  // Onset 0.6 needs an amplitude above 0.5 as support, while onset 1.2 is enough alone. The
  // amplitude is taken from the audio as given, without scaling it to its peak.
  return {time, (onset > 0.5 && amp > 0.5) || onset > 1.0, false, amp, onset};
}

// Weak beats within the allowance join the run and count towards min_group_size, also at its start
// or end. The weak beat that exceeds the allowance closes the run and belongs to no group. With
// max_weak_run 0, strong, strong, weak, strong gives runs of 2 and 1.
std::vector<std::vector<BeatInfo2>> BeatAnalyzer::group_strong_beats(const std::vector<BeatInfo2>& beats,
                                                                     int min_group_size, int max_weak_run) const {
  std::vector<std::vector<BeatInfo2>> groups;
  std::vector<BeatInfo2> current;
  int weak_run = 0;
  auto close = [&] {
    if (static_cast<long long>(current.size()) >= min_group_size) groups.push_back(current);
    current.clear();
    weak_run = 0;
  };
  for (const BeatInfo2& beat : beats) {
    if (beat.is_strong) {
      current.push_back(beat);
      weak_run = 0;
    } else if (weak_run < max_weak_run) {
      current.push_back(beat);
      ++weak_run;
    } else {
      close();
    }
  }
  // The last run has no weak beat after it to close it.
  close();
  return groups;
}

Eigen::VectorXd BeatAnalyzer::smooth_beat_times(const Eigen::VectorXd& times, double max_shift, int iterations,
                                                double max_step) const {
  std::vector<double> smoothed(times.data(), times.data() + times.size());
  pulsewright_detail::smoothTimes(smoothed, max_shift, iterations, max_step, false);
  // The map only views the local vector; converting it to the return type copies the values out
  // before that vector is destroyed.
  return Eigen::Map<const Eigen::VectorXd>(smoothed.data(), static_cast<Eigen::Index>(smoothed.size()));
}

double BeatAnalyzer::find_onset_in_window(double time, const Eigen::VectorXd& onset_envelope, double window_ms) const {
  const long long centre = frame_of(time);
  // Whole frames only: 5 ms at 44100 samples per second is 220.5 samples, so with 441 per frame
  // the half-width becomes 0 and the window runs from centre to centre + 1.
  const long long half = truncIndex(((window_ms / 1000.0) * sample_rate) / hop_length);
  return pulsewright_detail::windowMax(onset_envelope, clampWindow(centre - half, centre + half + 1, onset_envelope.size()),
                                       0.0);
}

std::vector<BeatInfo2> BeatAnalyzer::find_and_realign_weak_beats(const std::vector<BeatInfo2>& beats,
                                                                 const Eigen::VectorXd& onset_envelope, int max_gap,
                                                                 double min_onset) const {
  // Decisions read `beats` and changes go into `result`, so a moved beat does not influence the
  // gaps examined later.
  std::vector<BeatInfo2> result = beats;
  const std::size_t n = beats.size();
  // This also keeps the unsigned n - 2 below from wrapping round.
  if (n < 3) return result;
  std::vector<double> expected;
  std::vector<double> onsets;
  std::size_t i = 0;
  while (i < n - 2) {
    std::size_t k = i + 1;
    while (k < n && !beats[k].is_strong) ++k;
    const std::size_t weak = k - i - 1;
    // Without a closing strong beat, or with too long a gap, the scan advances by a single beat.
    if (k >= n || weak > static_cast<std::size_t>(std::max(max_gap, 0))) {
      ++i;
      continue;
    }
    if (beats[i].is_strong && weak >= 1) {
      // Strong beats at 10.0 and 11.5 with two weak ones between give a step of 0.5 and expected
      // times of 10.5 and 11.0.
      const double step = (beats[k].time - beats[i].time) / static_cast<double>(weak + 1);
      expected.clear();
      onsets.clear();
      for (std::size_t m = 1; m <= weak; ++m) {
        expected.push_back(beats[i].time + static_cast<double>(m) * step);
        // The 5 ms half-width, in whole frames, around the expected time.
        onsets.push_back(find_onset_in_window(expected.back(), onset_envelope, 5.0));
      }
      // All or nothing: one grid position below min_onset leaves the whole gap as it was, so a gap
      // is not half moved.
      if (std::none_of(onsets.begin(), onsets.end(), [&](double v) { return v < min_onset; })) {
        for (std::size_t m = 1; m <= weak; ++m) {
          BeatInfo2& moved = result[i + m];
          moved.time = expected[m - 1];
          // is_strong stays false, so a realigned beat still breaks a run when process_beats
          // groups with max_weak_run 0. The amplitude also remains the one measured before the
          // move.
          moved.is_realigned = true;
          moved.onset_strength = onsets[m - 1];
        }
      }
    }
    // The strong beat that closed this gap may open the next one.
    i = k;
  }
  return result;
}

std::vector<BeatInfo2> BeatAnalyzer::process_beats(const Eigen::VectorXd& beat_times, const Eigen::VectorXd& audio,
                                                   const Eigen::VectorXd& onset_envelope) {
  Eigen::VectorXd refined = refine_beats(beat_times, onset_envelope, 2);
  const double audio_seconds = static_cast<double>(audio.size()) / sample_rate;
  // A time past the end is pulled back to the end of the audio, where the analysis window can
  // still reach the last samples.
  refined = refined.cwiseMin(audio_seconds);

  std::vector<BeatInfo2> records;
  for (Eigen::Index k = 0; k < refined.size(); ++k) {
    BeatInfo2 record = analyze_beat(refined[k], audio, onset_envelope);
    if (record.time == kMissingTime) continue;
    // Snapping is kept only for strong beats; a weak one returns to its input time, though its
    // amplitude and onset were measured at the refined time. This must happen here, while k still
    // matches the input: skipped beats make `records` shorter.
    if (!record.is_strong) record.time = beat_times[k];
    records.push_back(record);
  }
  records = find_and_realign_weak_beats(records, onset_envelope, 8, 0.4);

  std::vector<std::vector<BeatInfo2>> groups = group_strong_beats(records, 10, 0);
  std::cout << "Found " << groups.size() << " groups\n";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<BeatInfo2>& group = groups[g];
    Eigen::VectorXd times(static_cast<Eigen::Index>(group.size()));
    for (std::size_t k = 0; k < group.size(); ++k) times[static_cast<Eigen::Index>(k)] = group[k].time;
    // Groups hold at least ten beats, so the window of eight fits. The smoothing then moves a time
    // by at most 5 ms.
    const Eigen::VectorXd smoothed = smooth_beat_times(refine_beats(times, onset_envelope, 8), 0.005, 1000, 0.001);
    for (std::size_t k = 0; k < group.size(); ++k) group[k].time = smoothed[static_cast<Eigen::Index>(k)];
    const Eigen::Index last = smoothed.size() - 1;
    double interval_sum = 0.0;
    for (Eigen::Index k = 1; k <= last; ++k) interval_sum += smoothed[k] - smoothed[k - 1];
    // `last` is at least 9 here, so the division is defined. A mean interval of 0.5 s prints as
    // 120 BPM.
    const double mean_interval = interval_sum / static_cast<double>(last);
    std::cout << "Group " << g + 1 << ": " << group.size() << " beats\n"
              << "\tStart: " << smoothed[0] << "\n"
              << "\tEnd: " << smoothed[last] << "\n"
              << "\tAvg BPM: " << 60.0 / mean_interval << "\n";
  }
  beat_groups = std::move(groups);
  return records;
}

void BeatAnalyzer::save_results(const std::string& prefix, const std::vector<BeatInfo2>& beats,
                                const Eigen::VectorXd& input_times) const {
  std::vector<double> strong, weak, realigned, corrected;
  for (const BeatInfo2& beat : beats) {
    // Realigned is tested first because such beats are not strong and would otherwise be filed as
    // weak. The corrected list takes all beats in their given order.
    if (beat.is_realigned)
      realigned.push_back(beat.time);
    else if (beat.is_strong)
      strong.push_back(beat.time);
    else
      weak.push_back(beat.time);
    corrected.push_back(beat.time);
  }
  const std::vector<double> original(input_times.data(), input_times.data() + input_times.size());
  write_doubles(prefix + "_strong_beats.bin", strong);
  write_doubles(prefix + "_weak_beats.bin", weak);
  write_doubles(prefix + "_realigned_beats.bin", realigned);
  write_doubles(prefix + "_original_beats.bin", original);
  write_doubles(prefix + "_corrected_beats.bin", corrected);
}

}  // namespace Mixloom
