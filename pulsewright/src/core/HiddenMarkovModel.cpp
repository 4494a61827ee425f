#include "HiddenMarkovModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "Logger.h"

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// An array, not a pointer, so that it is logged in the colour of a literal.
constexpr char kNoPathWarning[] = "Warning: -inf log probability during Viterbi decoding, cannot find a valid path";
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Four doubles per operation: one instruction where the processor has AVX2
// (decode is compiled for it as well as for plain x86-64, and the better one
// is chosen at load), two SSE2 instructions elsewhere. GCC's vector
// extension does per lane exactly what the scalar code would, with no fused
// multiply-add, so the scores, and with them every tie, are the same as in
// a plain walk over the transitions on every processor.
using Quad = double __attribute__((vector_size(32)));
using QuadMask = int64_t __attribute__((vector_size(32)));
// The helpers below are always inlined, so no call passes a Quad across the
// plain x86-64 calling convention that GCC warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline Quad load(const double* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* p, Quad v) { std::memcpy(p, &v, sizeof v); }

// Candidate lists are padded to a multiple of this with minus-infinity log
// probabilities, which never win, so the kernel needs no scalar tail.
constexpr uint32_t kCandidateBlock = 4;

uint32_t padded(uint32_t n) { return (n + kCandidateBlock - 1) / kCandidateBlock * kCandidateBlock; }

// The best of the candidate scores from[i] + log_p[i] (+ d when
// kWithDensity), n a multiple of kCandidateBlock: the largest, and the first
// index that reaches it (0 when every candidate is minus infinity). No input
// may be NaN. Each lane keeps its largest score and the first index that
// reached it (a strictly greater score replaces it); the first index that
// reaches the overall largest is then the smallest kept index among the
// lanes that hold it.
template <bool kWithDensity>
[[gnu::always_inline]] inline std::pair<double, uint32_t> best_candidate(const double* __restrict from,
                                                                         const double* __restrict log_p, double d,
                                                                         std::size_t n) {
  const Quad dd = {d, d, d, d};
  Quad best_q = {kMinusInfinity, kMinusInfinity, kMinusInfinity, kMinusInfinity};
  Quad best_r = best_q;
  QuadMask at_q = {0, 0, 0, 0};
  QuadMask at_r = at_q;
  QuadMask index_q = {0, 1, 2, 3};
  QuadMask index_r = {4, 5, 6, 7};
  const QuadMask step8 = {8, 8, 8, 8};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Quad a = load(from + i) + load(log_p + i);
    Quad b = load(from + i + 4) + load(log_p + i + 4);
    if constexpr (kWithDensity) {
      a = a + dd;
      b = b + dd;
    }
    const QuadMask up_q = a > best_q;
    const QuadMask up_r = b > best_r;
    best_q = up_q ? a : best_q;
    best_r = up_r ? b : best_r;
    at_q = up_q ? index_q : at_q;
    at_r = up_r ? index_r : at_r;
    index_q += step8;
    index_r += step8;
  }
  if (i < n) {
    Quad a = load(from + i) + load(log_p + i);
    if constexpr (kWithDensity) a = a + dd;
    const QuadMask up_q = a > best_q;
    best_q = up_q ? a : best_q;
    at_q = up_q ? index_q : at_q;
  }
  // Lane by lane, the larger score wins, and of equal scores the smaller
  // index: first between the two sets of lanes, then between the halves and
  // then the neighbours of what is left, so lane 0 ends with the answer.
  const auto merge = [](Quad& best, QuadMask& at, Quad other, QuadMask other_at) {
    const QuadMask greater = other > best;
    const QuadMask earlier = (other == best) & (other_at < at);
    best = greater ? other : best;
    at = (greater | earlier) ? other_at : at;
  };
  merge(best_q, at_q, best_r, at_r);
  merge(best_q, at_q, __builtin_shuffle(best_q, QuadMask{2, 3, 0, 1}), __builtin_shuffle(at_q, QuadMask{2, 3, 0, 1}));
  merge(best_q, at_q, __builtin_shuffle(best_q, QuadMask{1, 0, 3, 2}), __builtin_shuffle(at_q, QuadMask{1, 0, 3, 2}));
  const double best = best_q[0];
  if (!(best > kMinusInfinity)) return {best, 0};
  return {best, static_cast<uint32_t>(at_q[0])};
}

// to[i] = from[i] + d, for transitions of probability 1: their log
// probability of 0 changes no sum (at most the sign of a zero score). Runs
// on to a multiple of four: up to three elements past n are written too
// (see step for why that is harmless).
[[gnu::always_inline]] inline void add_density(double* __restrict to, const double* __restrict from, double d,
                                               std::size_t n) {
  const Quad dd = {d, d, d, d};
  for (std::size_t i = 0; i < n; i += 4) store(to + i, load(from + i) + dd);
}

// The same for exactly n elements.
[[gnu::always_inline]] inline void add_density_exact(double* __restrict to, const double* __restrict from, double d,
                                                     std::size_t n) {
  const Quad dd = {d, d, d, d};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store(to + i, load(from + i) + dd);
  for (; i < n; ++i) to[i] = from[i] + d;
}
#pragma GCC diagnostic pop

// NaN scores are never chosen, exactly like minus infinity: mapping them to
// it once keeps NaN out of the kernels above.
double no_nan(double x) { return x != x ? kMinusInfinity : x; }

// States with exactly one predecessor, consecutive in both destination and
// source and sharing one density column: a shifted vector sum.
struct Run {
  uint32_t first_state;
  uint32_t length;
  uint32_t first_source;
  uint32_t first_transition;
  uint32_t column;
  bool certain;  // every transition of the run has probability 1
};

// How the runs are walked in each frame, in this order. Consecutive certain
// runs with the same shift between state and source are done as one
// stretch (Fused) with the density of the column most of their states use:
// the states between them, branch and unreachable states, are overwritten
// afterwards, and the runs of another column are then done again exactly
// (Exact). Fused stretches and certain runs are rounded up to whole Quads;
// what that writes past a stretch's end lands on states a later span, a
// branch or the unreachable states overwrite, or in the padding.
struct Span {
  enum Kind : uint8_t { Fused, Exact, Uncertain };
  uint32_t first_state;
  uint32_t length;
  uint32_t first_source;
  uint32_t first_transition;
  uint32_t column;
  Kind kind;
};

// A state with several predecessors. When their scores are consecutive in
// the gathered array, the candidates are one contiguous vector sum.
struct Branch {
  uint32_t state;
  uint32_t first_transition;
  uint32_t count;
  uint32_t first_gathered;  // kNoSlot when the sources are not consecutive there
  uint32_t slot;            // back-pointer column
  uint32_t first_padded;    // its log probabilities in Plan::padded_log_p
};

// How one decode walks the model, derived from its (immutable) arrays.
struct Plan {
  std::vector<Run> runs;
  std::vector<Span> spans;
  std::vector<Branch> branches;
  std::vector<uint32_t> unreachable;  // states without predecessors
  std::vector<uint32_t> gathered;     // sources of the branches, ascending
  std::vector<uint32_t> slot;         // back-pointer column of each branch state
  std::vector<double> log_p;          // the transition log probabilities, NaN as minus infinity
  std::vector<double> padded_log_p;   // those of each branch, padded to a multiple of kCandidateBlock
  uint32_t slots = 0;
  uint32_t max_in_degree = 0;
  uint32_t max_column = 0;
};

Plan make_plan(const TransitionModel& tm, const ObservationModel& om) {
  Plan plan;
  const uint32_t n = tm.num_states();
  plan.slot.assign(n, kNoSlot);
  for (uint32_t p : om.pointers) plan.max_column = std::max(plan.max_column, p);
  for (double lp : tm.log_probabilities) plan.log_p.push_back(no_nan(lp));
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t begin = tm.pointers[s];
    const uint32_t degree = tm.pointers[s + 1] - begin;
    plan.max_in_degree = std::max(plan.max_in_degree, degree);
    if (degree == 0) {
      plan.unreachable.push_back(s);
      continue;
    }
    if (degree > 1) {
      plan.slot[s] = plan.slots++;
      plan.branches.push_back(
          {s, begin, degree, kNoSlot, plan.slot[s], static_cast<uint32_t>(plan.padded_log_p.size())});
      plan.padded_log_p.insert(plan.padded_log_p.end(), plan.log_p.begin() + begin,
                               plan.log_p.begin() + begin + degree);
      plan.padded_log_p.resize(plan.padded_log_p.size() + padded(degree) - degree, kMinusInfinity);
      plan.gathered.insert(plan.gathered.end(), tm.prev_states.begin() + begin,
                           tm.prev_states.begin() + begin + degree);
      continue;
    }
    const uint32_t source = tm.prev_states[begin];
    const uint32_t column = om.pointers[s];
    if (!plan.runs.empty()) {
      Run& last = plan.runs.back();
      if (last.first_state + last.length == s && last.first_source + last.length == source &&
          last.first_transition + last.length == begin && last.column == column) {
        ++last.length;
        last.certain = last.certain && tm.log_probabilities[begin] == 0.0;
        continue;
      }
    }
    plan.runs.push_back({s, 1, source, begin, column, tm.log_probabilities[begin] == 0.0});
  }

  std::sort(plan.gathered.begin(), plan.gathered.end());
  plan.gathered.erase(std::unique(plan.gathered.begin(), plan.gathered.end()), plan.gathered.end());
  for (Branch& branch : plan.branches) {
    const uint32_t* sources = tm.prev_states.data() + branch.first_transition;
    const auto at = std::lower_bound(plan.gathered.begin(), plan.gathered.end(), sources[0]);
    const auto first = static_cast<uint32_t>(at - plan.gathered.begin());
    bool consecutive = first + branch.count <= plan.gathered.size();
    for (uint32_t i = 0; consecutive && i < branch.count; ++i) consecutive = plan.gathered[first + i] == sources[i];
    if (consecutive) branch.first_gathered = first;
  }

  for (std::size_t i = 0; i < plan.runs.size();) {
    const Run& run = plan.runs[i];
    if (!run.certain) {
      plan.spans.push_back({run.first_state, run.length, run.first_source, run.first_transition, run.column,
                            Span::Uncertain});
      ++i;
      continue;
    }
    const auto shift = static_cast<int64_t>(run.first_state) - run.first_source;
    std::size_t end = i + 1;
    while (end < plan.runs.size() && plan.runs[end].certain &&
           static_cast<int64_t>(plan.runs[end].first_state) - plan.runs[end].first_source == shift) {
      ++end;
    }
    std::vector<std::pair<uint32_t, uint64_t>> weight;  // column, states
    for (std::size_t k = i; k < end; ++k) {
      auto at = std::find_if(weight.begin(), weight.end(), [&](const auto& w) { return w.first == plan.runs[k].column; });
      if (at == weight.end()) weight.push_back({plan.runs[k].column, plan.runs[k].length});
      else at->second += plan.runs[k].length;
    }
    const uint32_t bulk =
        std::max_element(weight.begin(), weight.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    const Run& last = plan.runs[end - 1];
    plan.spans.push_back({run.first_state, last.first_state + last.length - run.first_state, run.first_source,
                          run.first_transition, bulk, Span::Fused});
    for (std::size_t k = i; k < end; ++k) {
      const Run& other = plan.runs[k];
      if (other.column != bulk) {
        plan.spans.push_back(
            {other.first_state, other.length, other.first_source, other.first_transition, other.column, Span::Exact});
      }
    }
    i = end;
  }
  return plan;
}

void check_densities(const std::vector<std::vector<double>>& table, std::size_t frames, const Plan& plan) {
  bool fits = table.size() == frames;
  for (std::size_t t = 0; fits && t < frames; ++t) fits = table[t].size() > plan.max_column;
  if (!fits) throw std::invalid_argument("Observation densities do not fit the observation model");
}

// Per-decode working memory, allocated once.
struct Scratch {
  std::vector<double> gathered;
  std::vector<double> candidates;
};

// One frame of the recursion, from `previous` into `current`. In the
// activation form every candidate score carries the frame's density; in the
// feature form the density is added to the best candidate. Among equal
// candidates the first stored one wins.
template <bool kFeatureForm, typename Offset>
[[gnu::always_inline]] inline void step(const Plan& plan, const TransitionModel& tm, const std::vector<uint32_t>& columns,
          const std::vector<double>& densities, const double* __restrict previous, double* __restrict current,
          Offset* __restrict back, Scratch& scratch) {
  double* gathered = scratch.gathered.data();
  for (std::size_t j = 0; j < plan.gathered.size(); ++j) gathered[j] = previous[plan.gathered[j]];
  // The runs go first (see Span), then the branches and unreachable states.
  const double* log_p = plan.log_p.data();
  for (const Span& span : plan.spans) {
    const double d = no_nan(densities[span.column]);
    double* to = current + span.first_state;
    const double* from = previous + span.first_source;
    if (span.kind == Span::Fused) {
      add_density(to, from, d, span.length);
    } else if (span.kind == Span::Exact) {
      add_density_exact(to, from, d, span.length);
    } else {
      const double* lp = log_p + span.first_transition;
      for (uint32_t i = 0; i < span.length; ++i) to[i] = from[i] + lp[i] + d;
    }
  }

  double* candidates = scratch.candidates.data();
  for (const Branch& branch : plan.branches) {
    const double d = no_nan(densities[columns[branch.state]]);
    const double* lp = plan.padded_log_p.data() + branch.first_padded;
    const std::size_t count = padded(branch.count);
    std::pair<double, uint32_t> best;
    if (branch.first_gathered != kNoSlot) {
      best = best_candidate<!kFeatureForm>(gathered + branch.first_gathered, lp, d, count);
    } else {
      const uint32_t* sources = tm.prev_states.data() + branch.first_transition;
      for (uint32_t i = 0; i < branch.count; ++i) candidates[i] = previous[sources[i]];
      for (std::size_t i = branch.count; i < count; ++i) candidates[i] = kMinusInfinity;
      best = best_candidate<!kFeatureForm>(candidates, lp, d, count);
    }
    current[branch.state] = kFeatureForm ? best.first + d : best.first;
    back[branch.slot] = static_cast<Offset>(best.second);
  }

  for (uint32_t s : plan.unreachable) current[s] = kMinusInfinity;
}

template <bool kFeatureForm, typename Offset>
[[gnu::always_inline]] inline HiddenMarkovModel::Result decode(const HiddenMarkovModel& hmm, const Plan& plan,
                                 const std::vector<std::vector<double>>& table, std::vector<double>& previous) {
  const TransitionModel& tm = *hmm.transition_model;
  const std::vector<uint32_t>& columns = hmm.observation_model->pointers;
  const uint32_t n = tm.num_states();
  const std::size_t frames = table.size();
  // Both score arrays carry kCandidateBlock elements of padding for the
  // runs' rounding.
  previous.resize(n + kCandidateBlock, kMinusInfinity);
  std::vector<double> current(n + kCandidateBlock, kMinusInfinity);
  std::vector<Offset> back(frames * plan.slots);
  // Padding at the end of the first two buffers stays minus infinity.
  Scratch scratch{std::vector<double>(plan.gathered.size() + kCandidateBlock, kMinusInfinity),
                  std::vector<double>(padded(plan.max_in_degree), kMinusInfinity)};
  for (double& score : previous) score = no_nan(score);

  for (std::size_t t = kFeatureForm ? 1 : 0; t < frames; ++t) {
    step<kFeatureForm, Offset>(plan, tm, columns, table[t], previous.data(), current.data(),
                               back.data() + t * plan.slots, scratch);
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

// The same decode compiled twice: for AVX2 and for plain x86-64.
template <bool kFeatureForm, typename Offset>
[[gnu::target("avx2")]] HiddenMarkovModel::Result decode_avx2(const HiddenMarkovModel& hmm, const Plan& plan,
                                                              const std::vector<std::vector<double>>& table,
                                                              std::vector<double>& previous) {
  return decode<kFeatureForm, Offset>(hmm, plan, table, previous);
}

template <bool kFeatureForm, typename Offset>
HiddenMarkovModel::Result decode_plain(const HiddenMarkovModel& hmm, const Plan& plan,
                                       const std::vector<std::vector<double>>& table, std::vector<double>& previous) {
  return decode<kFeatureForm, Offset>(hmm, plan, table, previous);
}

template <bool kFeatureForm, typename Offset>
HiddenMarkovModel::Result decode_here(const HiddenMarkovModel& hmm, const Plan& plan,
                                      const std::vector<std::vector<double>>& table, std::vector<double>& previous) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? decode_avx2<kFeatureForm, Offset>(hmm, plan, table, previous)
              : decode_plain<kFeatureForm, Offset>(hmm, plan, table, previous);
}

template <bool kFeatureForm>
HiddenMarkovModel::Result decode_any_width(const HiddenMarkovModel& hmm, const Plan& plan,
                                           const std::vector<std::vector<double>>& table,
                                           std::vector<double>& previous) {
  if (plan.max_in_degree <= 0x100) return decode_here<kFeatureForm, uint8_t>(hmm, plan, table, previous);
  if (plan.max_in_degree <= 0x10000) return decode_here<kFeatureForm, uint16_t>(hmm, plan, table, previous);
  return decode_here<kFeatureForm, uint32_t>(hmm, plan, table, previous);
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
