/*
 * Numbers beats within their bars by decoding their activations with one hidden Markov model that
 * covers all given bar lengths. The constructor builds a state space and transition model per
 * length, joins them, and then creates the decoder over the joined parts. process runs Viterbi and
 * reads each state's pattern for the bar length and its position for the beat number.
 */
#include "BarTrackingProcessor.h"

#include <cmath>

BarTrackingObservationModel::BarTrackingObservationModel(const MultiPatternStateSpace& state_space,
                                                         double observation_weight)
    : ObservationModel(event_pointers(state_space.state_positions, observation_weight)),
      observation_weight(observation_weight) {}

std::vector<std::vector<double>> BarTrackingObservationModel::log_densities(
    const std::vector<double>& observations) const {
  return event_log_densities(observations, observation_weight);
}

std::vector<std::vector<double>> BarTrackingObservationModel::log_densities(
    const std::vector<std::vector<double>>& /*observations*/) const {
  return {};
}

BarTrackingProcessor::BarTrackingProcessor(const std::vector<uint32_t>& beats_per_bar, double observation_weight,
                                           double transition_prob)
    : beats_per_bar(beats_per_bar) {
  std::vector<BarStateSpace> spaces;
  std::vector<std::shared_ptr<BarTransitionModel>> models;
  for (uint32_t beats : beats_per_bar) {
    spaces.emplace_back(beats, 1.0, 1.0, 0);
    // The transition model keeps its own copy of the space, so it does not depend on the element
    // staying put while `spaces` grows.
    models.push_back(std::make_shared<BarTransitionModel>(spaces.back(), std::vector<double>(beats, 1.0)));
  }
  state_space = std::make_unique<MultiPatternStateSpace>(spaces);
  transition_model = std::make_unique<MultiPatternTransitionModel>(models, transition_prob);
  observation_model = std::make_shared<BarTrackingObservationModel>(*state_space, observation_weight);
  // The processor owns the transition model; the decoder only borrows it.
  std::shared_ptr<TransitionModel> borrowed(transition_model.get(), [](TransitionModel*) {});
  hmm = std::make_unique<HiddenMarkovModel>(std::move(borrowed), observation_model, std::vector<double>{});
}

std::vector<std::pair<double, uint32_t>> BarTrackingProcessor::process(
    const std::vector<std::pair<double, double>>& beats) const {
  if (beats.empty()) return {};
  std::vector<double> activations;
  activations.reserve(beats.size());
  for (const auto& beat : beats) activations.push_back(beat.second);

  const auto [path, log_probability] = hmm->viterbi(activations);
  // An infinite log probability means that no state path explains the activations, so there is
  // nothing to number.
  if (path.empty() || std::isinf(log_probability)) return {};

  std::vector<std::pair<double, uint32_t>> numbered;
  numbered.reserve(path.size() + 1);
  uint32_t bar_length = 1;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const uint32_t s = path[i];
    bar_length = beats_per_bar[state_space->state_patterns[s]];
    // Positions count from 0 and beat numbers from 1: position 3 in a bar of 4 gives 3 % 4 + 1 =
    // 4.
    const auto position = static_cast<uint32_t>(std::lround(state_space->state_positions[s]));
    numbered.emplace_back(beats[i].first, position % bar_length + 1);
  }
  // bar_length still holds the length chosen for the last beat. After beat 4 of 4 the extra entry
  // is 4 % 4 + 1 = 1; after beat 3 it is 4.
  numbered.emplace_back(beats.back().first, numbered.back().second % bar_length + 1);
  return numbered;
}
