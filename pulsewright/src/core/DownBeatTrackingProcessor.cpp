/*
 * Finds beats and their number within the bar by decoding the same activations once per candidate
 * bar length. The constructor builds one hidden Markov model for each length, and process keeps
 * the model whose path scores highest. That path gives each frame a beat number from its position
 * in the bar, while the observation pointers tell which frames lie near a beat. Frames are counted
 * from the trimmed start until a beat's time is worked out.
 */
#include "DownBeatTrackingProcessor.h"

#include <cmath>
#include <limits>

#include "BeatFrameRuns.h"

namespace {
// A row that is too short reads as NaN, which reaches no threshold, instead of being read past its
// end.
double element(const std::vector<double>& frame, std::size_t i) {
  return i < frame.size() ? frame[i] : std::numeric_limits<double>::quiet_NaN();
}

// max(0, v), keeping v when it is not below 0 (so NaN stays NaN).
double not_below_zero(double v) { return v < 0.0 ? 0.0 : v; }
}  // namespace

DownBeatTrackingObservationModel::DownBeatTrackingObservationModel(const BarStateSpace& state_space,
                                                                   double observation_lambda)
    : ObservationModel({}), observation_lambda(observation_lambda) {
  pointers.assign(state_space.num_states, 0);
  const double beat_range = 1.0 / observation_lambda;
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    const double x = state_space.state_positions[i];
    // The order of the two tests matters: the start of the bar passes both, and the second must
    // overwrite 1 with 2. With lambda 16 the range is 0.0625, so position 2.03 gets 1, 0.03 gets 2
    // and 2.5 gets 0.
    if (std::fmod(x, 1.0) < beat_range) pointers[i] = 1;
    if (x < beat_range) pointers[i] = 2;
  }
}

std::vector<std::vector<double>> DownBeatTrackingObservationModel::log_densities(
    const std::vector<double>& observations) const {
  std::vector<std::vector<double>> table;
  table.reserve(observations.size());
  for (double x : observations) {
    table.push_back({density_log(not_below_zero(1.0 - x) / (observation_lambda - 1.0)), density_log(x)});
  }
  return table;
}

std::vector<std::vector<double>> DownBeatTrackingObservationModel::log_densities(
    const std::vector<std::vector<double>>& observations) const {
  std::vector<std::vector<double>> table;
  table.reserve(observations.size());
  for (const auto& frame : observations) {
    const double a = element(frame, 0);
    const double b = element(frame, 1);
    // The columns follow the pointer values: 0 for states away from a beat, 1 for beats, 2 for the
    // first beat of the bar. With a = 0.2, b = 0.1 and lambda 16 the first argument is 0.7 / 15,
    // about 0.047; a and b adding up to more than 1 make it 0.
    table.push_back(
        {density_log(not_below_zero((1.0 - a) - b) / (observation_lambda - 1.0)), density_log(a), density_log(b)});
  }
  return table;
}

DownBeatTrackingProcessor::DownBeatTrackingProcessor(const std::vector<uint32_t>& beats_per_bar, double min_bpm,
                                                     double max_bpm, uint32_t num_tempi, double transition_lambda,
                                                     double observation_lambda, double threshold, bool correct,
                                                     double fps)
    : beats_per_bar(beats_per_bar), threshold(threshold), correct(correct), fps(fps) {
  const double shortest = 60.0 * fps / max_bpm;
  const double longest = 60.0 * fps / min_bpm;
  for (uint32_t beats : beats_per_bar) {
    const BarStateSpace space(beats, shortest, longest, num_tempi);
    // The transition model takes one lambda per beat of the bar, here all the same.
    auto transitions = std::make_shared<BarTransitionModel>(space, std::vector<double>(beats, transition_lambda));
    auto observations = std::make_shared<DownBeatTrackingObservationModel>(space, observation_lambda);
    hmms.push_back(
        std::make_unique<HiddenMarkovModel>(std::move(transitions), std::move(observations), std::vector<double>{}));
  }
}

std::vector<std::pair<double, uint32_t>> DownBeatTrackingProcessor::process(
    const std::vector<std::vector<double>>& activations) const {
  std::vector<std::vector<double>> trimmed;
  std::size_t offset = 0;
  // Without trimming the caller's rows are read in place. The pointer moves to trimmed only after
  // that is filled, and trimmed lives until the function returns.
  const std::vector<std::vector<double>>* frames = &activations;
  if (threshold > 0.0) {
    std::size_t first = activations.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < activations.size(); ++i) {
      // Either of the two activations is enough to keep a frame, and quieter frames between the
      // first and last hit stay in.
      if (element(activations[i], 0) >= threshold || element(activations[i], 1) >= threshold) {
        if (first == activations.size()) first = i;
        last = i;
      }
    }
    if (first == activations.size()) return {};
    trimmed.assign(activations.begin() + static_cast<std::ptrdiff_t>(first),
                   activations.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    frames = &trimmed;
    offset = first;
  }
  if (frames->empty()) return {};

  const HiddenMarkovModel* winner = nullptr;
  HiddenMarkovModel::Result best{{}, -std::numeric_limits<double>::infinity()};
  for (const auto& hmm : hmms) {
    HiddenMarkovModel::Result result = hmm->viterbi(*frames);
    // The strict comparison gives a tie to the bar length listed first, and a score of minus
    // infinity or NaN never wins. If no model wins, the result is empty.
    if (result.second > best.second) {
      best = std::move(result);
      winner = hmm.get();
    }
  }
  if (winner == nullptr || best.first.empty()) return {};

  // The cast to a reference throws std::bad_cast for another type; it holds because the
  // constructor puts a BarTransitionModel into each model.
  const auto& space = dynamic_cast<const BarTransitionModel&>(*winner->transition_model).state_space;
  const auto& columns = winner->observation_model->pointers;
  const std::vector<uint32_t>& path = best.first;
  const std::size_t count = path.size();
  std::vector<uint32_t> numbers(count);
  for (std::size_t j = 0; j < count; ++j) {
    // The cast drops the fraction, so position 2.4 in a bar of 4 is beat 3. The remainder keeps
    // the number within 1 to num_beats.
    numbers[j] = static_cast<uint32_t>(space.state_positions[path[j]]) % space.num_beats + 1;
  }
  const auto time_of = [&](std::size_t frame) { return static_cast<double>(frame + offset) / fps; };

  std::vector<std::pair<double, uint32_t>> beats;
  if (correct) {
    std::vector<bool> is_beat_frame(count);
    // Both 1 and 2 count, so first beats of the bar form runs like the others.
    for (std::size_t j = 0; j < count; ++j) is_beat_frame[j] = columns[path[j]] != 0;
    for (const auto& [first, end] : beat_frame_runs(is_beat_frame)) {
      std::size_t peak = first;
      // The sum of both activations is compared, so a peak may come from either. Ties keep the
      // earlier frame, and so does a NaN sum in the first frame, since nothing compares greater
      // than it.
      double peak_sum = element((*frames)[first], 0) + element((*frames)[first], 1);
      for (std::size_t k = first + 1; k < end; ++k) {
        const double sum = element((*frames)[k], 0) + element((*frames)[k], 1);
        if (sum > peak_sum) {
          peak = k;
          peak_sum = sum;
        }
      }
      beats.emplace_back(time_of(peak), numbers[peak]);
    }
  } else {
    // Each frame is compared with the one before, so counting starts at 1 and the beat already
    // under way in the first frame is not reported. Numbers 4, 4, 1, 1 give one beat, numbered 1,
    // at frame 2.
    for (std::size_t j = 1; j < count; ++j) {
      if (numbers[j] != numbers[j - 1]) beats.emplace_back(time_of(j), numbers[j]);
    }
  }
  return beats;
}
