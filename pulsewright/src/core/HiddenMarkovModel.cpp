#include "HiddenMarkovModel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "Logger.h"

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// An array, not a pointer, so that it is logged in the colour of a literal.
constexpr char kNoPathWarning[] =
    "Warning: -inf log probability during Viterbi decoding, cannot find a valid path";
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// States with exactly one predecessor, consecutive in both destination and
// source and sharing one density column: their recursion is a plain shifted
// vector sum the compiler can vectorise.
struct Run {
  uint32_t first_state;
  uint32_t length;
  uint32_t first_source;
  uint32_t first_transition;
  uint32_t column;
};

// How one decode walks the model, derived from its (immutable) arrays.
struct Plan {
  std::vector<Run> runs;
  std::vector<uint32_t> branching;  // states with no or several predecessors
  std::vector<uint32_t> slot;       // back-pointer column of a state with several predecessors
  uint32_t slots = 0;
  uint32_t max_in_degree = 0;
  uint32_t max_column = 0;
};

Plan make_plan(const TransitionModel& tm, const ObservationModel& om) {
  Plan plan;
  const uint32_t n = tm.num_states();
  plan.slot.assign(n, kNoSlot);
  for (uint32_t p : om.pointers) plan.max_column = std::max(plan.max_column, p);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t begin = tm.pointers[s];
    const uint32_t degree = tm.pointers[s + 1] - begin;
    plan.max_in_degree = std::max(plan.max_in_degree, degree);
    if (degree != 1) {
      plan.branching.push_back(s);
      if (degree > 1) plan.slot[s] = plan.slots++;
      continue;
    }
    const uint32_t source = tm.prev_states[begin];
    const uint32_t column = om.pointers[s];
    if (!plan.runs.empty()) {
      Run& last = plan.runs.back();
      if (last.first_state + last.length == s && last.first_source + last.length == source &&
          last.first_transition + last.length == begin && last.column == column) {
        ++last.length;
        continue;
      }
    }
    plan.runs.push_back({s, 1, source, begin, column});
  }
  return plan;
}

void check_densities(const std::vector<std::vector<double>>& table, std::size_t frames, const Plan& plan) {
  bool fits = table.size() == frames;
  for (std::size_t t = 0; fits && t < frames; ++t) fits = table[t].size() > plan.max_column;
  if (!fits) throw std::invalid_argument("Observation densities do not fit the observation model");
}

// One frame of the recursion. In the activation form every candidate score
// carries the frame's density; in the feature form the density is added to
// the best candidate. Both orders of addition are kept exactly, so that ties
// fall as they would in a plain walk over every transition.
template <bool kFeatureForm, typename Offset>
void step(const Plan& plan, const TransitionModel& tm, const std::vector<uint32_t>& columns,
          const std::vector<double>& densities, const double* __restrict previous, double* __restrict current,
          Offset* __restrict back) {
  const uint32_t* prev_states = tm.prev_states.data();
  const double* log_p = tm.log_probabilities.data();
  for (const Run& run : plan.runs) {
    const double d = densities[run.column];
    const double* from = previous + run.first_source;
    const double* lp = log_p + run.first_transition;
    double* to = current + run.first_state;
    for (uint32_t i = 0; i < run.length; ++i) {
      if constexpr (kFeatureForm) {
        const double score = from[i] + lp[i];
        to[i] = (score > kMinusInfinity ? score : kMinusInfinity) + d;
      } else {
        const double score = from[i] + lp[i] + d;
        to[i] = score > kMinusInfinity ? score : kMinusInfinity;
      }
    }
  }
  for (uint32_t s : plan.branching) {
    const uint32_t begin = tm.pointers[s];
    const uint32_t end = tm.pointers[s + 1];
    const double d = densities[columns[s]];
    double best = kMinusInfinity;
    uint32_t chosen = begin;
    for (uint32_t k = begin; k < end; ++k) {
      double score = previous[prev_states[k]] + log_p[k];
      if constexpr (!kFeatureForm) score += d;
      if (score > best) {
        best = score;
        chosen = k;
      }
    }
    if constexpr (kFeatureForm) best += d;
    current[s] = best;
    if (plan.slot[s] != kNoSlot) back[plan.slot[s]] = static_cast<Offset>(chosen - begin);
  }
}

template <bool kFeatureForm, typename Offset>
HiddenMarkovModel::Result decode(const HiddenMarkovModel& hmm, const Plan& plan,
                                 const std::vector<std::vector<double>>& table, std::vector<double>& previous) {
  const TransitionModel& tm = *hmm.transition_model;
  const std::vector<uint32_t>& columns = hmm.observation_model->pointers;
  const uint32_t n = tm.num_states();
  const std::size_t frames = table.size();
  std::vector<double> current(n, kMinusInfinity);
  std::vector<Offset> back(frames * plan.slots);

  for (std::size_t t = kFeatureForm ? 1 : 0; t < frames; ++t) {
    step<kFeatureForm, Offset>(plan, tm, columns, table[t], previous.data(), current.data(),
                               back.data() + t * plan.slots);
    previous.swap(current);
  }

  uint32_t state = 0;
  double log_probability = kMinusInfinity;
  for (uint32_t s = 0; s < n; ++s) {
    if (previous[s] > log_probability) {
      log_probability = previous[s];
      state = s;
    }
  }
  if (!std::isfinite(log_probability)) return {{}, log_probability};

  std::vector<uint32_t> path(frames);
  for (std::size_t t = frames; t-- > 0;) {
    path[t] = state;
    if (t == 0) break;
    const uint32_t begin = tm.pointers[state];
    const uint32_t degree = tm.pointers[state + 1] - begin;
    if (degree == 0) {
      state = 0;
    } else if (degree == 1) {
      state = tm.prev_states[begin];
    } else {
      state = tm.prev_states[begin + back[t * plan.slots + plan.slot[state]]];
    }
  }
  return {std::move(path), log_probability};
}

template <bool kFeatureForm>
HiddenMarkovModel::Result decode_any_width(const HiddenMarkovModel& hmm, const Plan& plan,
                                           const std::vector<std::vector<double>>& table,
                                           std::vector<double>& previous) {
  if (plan.max_in_degree <= 0x100) return decode<kFeatureForm, uint8_t>(hmm, plan, table, previous);
  if (plan.max_in_degree <= 0x10000) return decode<kFeatureForm, uint16_t>(hmm, plan, table, previous);
  return decode<kFeatureForm, uint32_t>(hmm, plan, table, previous);
}

}  // namespace

HiddenMarkovModel::HiddenMarkovModel(std::shared_ptr<TransitionModel> transition_model,
                                     std::shared_ptr<ObservationModel> observation_model,
                                     const std::vector<double>& initial_distribution)
    : transition_model(std::move(transition_model)), observation_model(std::move(observation_model)) {
  if (!this->transition_model || !this->observation_model) {
    throw std::invalid_argument("A hidden Markov model needs a transition and an observation model");
  }
  const uint32_t n = num_states();
  if (initial_distribution.empty()) {
    this->initial_distribution.assign(n, 1.0 / n);
  } else {
    double sum = 0.0;
    for (double p : initial_distribution) sum += p;
    if (std::fabs(sum - 1.0) > 1e-10) {
      throw std::runtime_error("Initial distribution must sum to 1.0 (got " + std::to_string(sum) + ")");
    }
    if (initial_distribution.size() != n) {
      throw std::invalid_argument("Initial distribution must have one element per state");
    }
    this->initial_distribution = initial_distribution;
  }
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
  const Plan plan = make_plan(*transition_model, *observation_model);
  check_densities(table, frames, plan);
  std::vector<double> previous(n);
  Logger::info("Viterbi variables initialized");
  for (uint32_t s = 0; s < n; ++s) previous[s] = std::log(initial_distribution[s]);
  Logger::info("Viterbi decoding with", frames, "observations");

  Result result = decode_any_width<false>(*this, plan, table, previous);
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
  const Plan plan = make_plan(*transition_model, *observation_model);
  check_densities(table, frames, plan);
  std::vector<double> previous(n);
  for (uint32_t s = 0; s < n; ++s) {
    previous[s] = std::log(initial_distribution[s]);
    if (frames > 0) previous[s] += table[0][observation_model->pointers[s]];
  }
  if (frames == 0) {
    double best = kMinusInfinity;
    for (double score : previous) best = std::max(best, score);
    return {{}, best};
  }

  Result result = decode_any_width<true>(*this, plan, table, previous);
  if (!std::isfinite(result.second)) std::cerr << kNoPathWarning << std::endl;
  return result;
}
