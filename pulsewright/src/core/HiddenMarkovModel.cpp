/*
 * Finds the most probable state path for a sequence of frames. Both viterbi overloads get a table
 * of log densities from the observation model, check its length, turn the initial distribution
 * into log start scores and leave the recursion to ViterbiDecoder; they differ in whether the
 * start scores already include the first frame. The constructor settles the sizes that these
 * decodes index by.
 */
#include "HiddenMarkovModel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "Logger.h"
#include "ViterbiDecoder.h"

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// An array, not a pointer, so that it is logged in the colour of a literal.
constexpr char kNoPathWarning[] = "Warning: -inf log probability during Viterbi decoding, cannot find a valid path";

// Compares the number of rows only, one per frame; the width of a row is not looked at here.
void check_frames(const std::vector<std::vector<double>>& table, std::size_t frames) {
  if (table.size() != frames) throw std::invalid_argument("Observation densities do not fit the observation model");
}

}  // namespace

HiddenMarkovModel::HiddenMarkovModel(std::shared_ptr<TransitionModel> transition_model,
                                     std::shared_ptr<ObservationModel> observation_model,
                                     const std::vector<double>& initial_distribution)
    : transition_model(std::move(transition_model)), observation_model(std::move(observation_model)) {
  // The parameters share the members' names and have been moved from, so this-> is needed to test
  // the stored pointers. The test must come before num_states(), which dereferences the transition
  // model.
  if (!this->transition_model || !this->observation_model) {
    throw std::invalid_argument("A hidden Markov model needs a transition and an observation model");
  }
  const uint32_t n = num_states();
  if (initial_distribution.empty()) {
    this->initial_distribution.assign(n, 1.0 / n);
  } else {
    double sum = 0.0;
    for (double p : initial_distribution) sum += p;
    // The tolerance absorbs rounding: ten values of 0.1 add up to just under 1 and pass, while
    // three of 0.3 give 0.9 and throw. The sum is tested before the length, so a list wrong in
    // both ways reports its sum.
    if (std::fabs(sum - 1.0) > 1e-10) {
      throw std::runtime_error("Initial distribution must sum to 1.0 (got " + std::to_string(sum) + ")");
    }
    if (initial_distribution.size() != n) {
      throw std::invalid_argument("Initial distribution must have one element per state");
    }
    this->initial_distribution = initial_distribution;
  }
  // Decoding looks up pointers[s] for every state s.
  if (this->observation_model->pointers.size() != n) {
    throw std::invalid_argument("Observation model must have one pointer per state");
  }
  current_distribution = this->initial_distribution;
}

void HiddenMarkovModel::reset(const std::vector<double>& initial_distribution) {
  current_distribution = initial_distribution.empty() ? this->initial_distribution : initial_distribution;
}

HiddenMarkovModel::Result HiddenMarkovModel::viterbi(const std::vector<double>& observations) const {
  const std::size_t frames = observations.size();
  const uint32_t n = num_states();
  Logger::info("Viterbi decoding with", frames, "observations");
  Logger::info("Number of states:", n);
  const std::vector<std::vector<double>> table = observation_model->log_densities(observations);
  Logger::info("Observation densities calculated");
  check_frames(table, frames);
  const ViterbiDecoder decoder(*this, table);
  std::vector<double> previous(n);
  Logger::info("Viterbi variables initialized");
  // A state with initial probability 0 starts at minus infinity, so no path of finite score can
  // begin there. No density is added, because these scores stand before frame 0; the false passed
  // to run goes with that.
  for (uint32_t s = 0; s < n; ++s) previous[s] = std::log(initial_distribution[s]);
  Logger::info("Viterbi decoding with", frames, "observations");

  Result result = decoder.run(std::move(previous), false);
  Logger::info("Viterbi decoding completed with log probability:", result.second);
  if (!std::isfinite(result.second)) {
    Logger::info(kNoPathWarning);
    std::cerr << kNoPathWarning << std::endl;
  }
  return result;
}

HiddenMarkovModel::Result HiddenMarkovModel::viterbi(const std::vector<std::vector<double>>& observations) const {
  const std::size_t frames = observations.size();
  const uint32_t n = num_states();
  const std::vector<std::vector<double>> table = observation_model->log_densities(observations);
  check_frames(table, frames);
  const ViterbiDecoder decoder(*this, table);
  std::vector<double> previous(n);
  for (uint32_t s = 0; s < n; ++s) {
    previous[s] = std::log(initial_distribution[s]);
    // Frame 0 is counted here, hence the true passed to run. An initial probability of 0.5 and a
    // density of 0.2 give ln 0.5 + ln 0.2 = ln 0.1. Without frames the table has no row 0 to read.
    if (frames > 0) previous[s] += table[0][observation_model->pointers[s]];
  }
  // With nothing to decode, the score is that of the likeliest start state, such as ln 0.25 for
  // four equally likely states, and no warning is printed.
  if (frames == 0) {
    double best = kMinusInfinity;
    for (double score : previous) best = std::max(best, score);
    return {{}, best};
  }

  Result result = decoder.run(std::move(previous), true);
  if (!std::isfinite(result.second)) std::cerr << kNoPathWarning << std::endl;
  return result;
}
