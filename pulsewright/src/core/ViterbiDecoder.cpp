#include "ViterbiDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Frames advanced at once when every score a head reads lies far enough down
// its chain; otherwise one frame at a time. Eight keeps a stretch's densities
// and a head's running maxima in registers.
constexpr uint32_t kBlock = 8;

// Four doubles per operation: one instruction where the processor has AVX2
// (the decoder is compiled for it as well as for plain x86-64, and the better
// one is chosen at run time), two SSE2 instructions elsewhere. GCC's vector
// extension does per lane exactly what the scalar code would, with no fused
// multiply-add, so the scores, and with them every tie, are the same as in a
// plain walk over the transitions on every processor.
using Quad = double __attribute__((vector_size(32)));
using QuadMask = int64_t __attribute__((vector_size(32)));
// The helpers below are always inlined, so no call passes a Quad across the
// plain x86-64 calling convention that GCC warns about (for the whole file:
// it reports them where the templates are instantiated, at its end).
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline Quad load(const double* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* p, Quad v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline Quad splat(double x) { return Quad{x, x, x, x}; }

constexpr uint32_t lanes(uint32_t frames) { return (frames + 3) / 4 * 4; }

// NaN scores are never chosen, exactly like minus infinity: mapping the
// densities and log probabilities to it once keeps NaN out of the maxima.
double no_nan(double x) { return x != x ? kMinusInfinity : x; }

// A head and the states after it, each of those entered only from the state
// before it, with probability 1 (a log probability of 0 changes no score, at
// most the sign of a zero one, so it is not added).
struct Chain {
  uint32_t head;
  uint32_t length;
  uint32_t first_candidate;  // the head's incoming transitions in Plan::candidate_*
  uint32_t candidates;       // 0 when nothing leads to the head
  uint32_t slot;             // back-pointer column, kNone unless the head has several predecessors
  uint32_t column;           // the head's density column
};

// Consecutive scores that stay on their chains for a whole block, every state
// they pass using one density column: one vector sum per four of them.
struct Stretch {
  uint32_t first;   // state of the first score at the block's start
  uint32_t length;  // scores
  uint32_t bulk;    // index into Plan::bulk_columns
};

// How the scores move during a block of `frames` frames.
struct Layout {
  uint32_t frames = 0;
  std::vector<Stretch> stretches;
  std::vector<uint32_t> mixed;           // states whose scores stay but pass several columns
  std::vector<uint32_t> source_columns;  // per source: the one column its score passes, or kNone
};

}  // namespace

struct ViterbiDecoder::Plan {
  uint32_t states = 0;
  std::vector<Chain> chains;
  std::vector<uint32_t> candidate_source;  // index into `sources`
  std::vector<double> candidate_log_p;
  std::vector<uint32_t> sources;  // states some head reads, ascending
  std::vector<uint32_t> slot;     // back-pointer column of each state with several predecessors
  std::vector<uint32_t> bulk_columns;
  uint32_t slots = 0;
  uint32_t max_in_degree = 0;
  uint32_t columns = 0;  // density columns used
  Layout block;          // kBlock frames, when the model allows it
  Layout single;         // one frame
};

namespace {

using Plan = ViterbiDecoder::Plan;

Layout make_layout(Plan& plan, const std::vector<uint32_t>& columns, uint32_t frames) {
  Layout layout;
  layout.frames = frames;
  const auto same_column = [&](uint32_t from, uint32_t to) {  // states [from, to]
    for (uint32_t s = from; s < to; ++s) {
      if (columns[s + 1] != columns[from]) return false;
    }
    return true;
  };
  for (const Chain& chain : plan.chains) {
    for (uint32_t p = 0; p + frames < chain.length; ++p) {
      const uint32_t state = chain.head + p;
      if (!same_column(state + 1, state + frames)) {
        layout.mixed.push_back(state);
        continue;
      }
      const uint32_t column = columns[state + 1];
      auto at = std::find(plan.bulk_columns.begin(), plan.bulk_columns.end(), column);
      if (at == plan.bulk_columns.end()) at = plan.bulk_columns.insert(at, column);
      const auto bulk = static_cast<uint32_t>(at - plan.bulk_columns.begin());
      if (!layout.stretches.empty()) {
        Stretch& last = layout.stretches.back();
        if (last.first + last.length == state && last.bulk == bulk) {
          ++last.length;
          continue;
        }
      }
      layout.stretches.push_back({state, 1, bulk});
    }
  }
  for (uint32_t source : plan.sources) {
    // The score read at the block's k-th frame started k states up the chain.
    const uint32_t first = source + 2 - std::min(source + 2, frames);
    layout.source_columns.push_back(frames > 1 && same_column(first, source) ? columns[source] : kNone);
  }
  return layout;
}

std::unique_ptr<Plan> make_plan(const TransitionModel& tm, const std::vector<uint32_t>& columns) {
  auto plan = std::make_unique<Plan>();
  const uint32_t n = tm.num_states();
  plan->states = n;
  plan->slot.assign(n, kNone);
  for (uint32_t c : columns) plan->columns = std::max(plan->columns, c + 1);
  std::vector<uint32_t> chain_of(n);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t begin = tm.pointers[s];
    const uint32_t degree = tm.pointers[s + 1] - begin;
    plan->max_in_degree = std::max(plan->max_in_degree, degree);
    if (s > 0 && degree == 1 && tm.prev_states[begin] == s - 1 && tm.log_probabilities[begin] == 0.0) {
      ++plan->chains.back().length;
    } else {
      Chain chain{s, 1, static_cast<uint32_t>(plan->candidate_log_p.size()), degree, kNone, columns[s]};
      if (degree > 1) chain.slot = plan->slot[s] = plan->slots++;
      for (uint32_t k = begin; k < begin + degree; ++k) {
        plan->candidate_source.push_back(tm.prev_states[k]);
        plan->candidate_log_p.push_back(no_nan(tm.log_probabilities[k]));
      }
      plan->chains.push_back(chain);
    }
    chain_of[s] = static_cast<uint32_t>(plan->chains.size() - 1);
  }

  plan->sources = plan->candidate_source;
  std::sort(plan->sources.begin(), plan->sources.end());
  plan->sources.erase(std::unique(plan->sources.begin(), plan->sources.end()), plan->sources.end());
  uint32_t nearest = kNone;  // the smallest position of a source on its chain
  for (uint32_t source : plan->sources) nearest = std::min(nearest, source - plan->chains[chain_of[source]].head);
  for (uint32_t& source : plan->candidate_source) {
    source = static_cast<uint32_t>(std::lower_bound(plan->sources.begin(), plan->sources.end(), source) -
                                   plan->sources.begin());
  }

  // A block may last as many frames as the nearest source is down its chain
  // plus one: each score a head reads during the block is then one that was
  // already on the chain when the block began.
  if (nearest == kNone || nearest + 1 >= kBlock) plan->block = make_layout(*plan, columns, kBlock);
  plan->single = make_layout(*plan, columns, 1);
  return plan;
}

// Working memory of one run, allocated once.
struct Work {
  std::vector<double> densities;  // [column][frame of the block], lanes(kBlock) frames per column
  std::vector<double> bulk;       // [bulk column][frame]: four copies of each density
  std::vector<double> history;    // [source][frame]: the score each source had before each frame
  std::vector<double> heads;      // [chain][frame]: the head's score in each frame
};

// One block of K frames from `previous` (the scores before frame t0) into
// `current` (those after frame t0 + K - 1). First every score a head reads,
// then the heads of all K frames, which depend on nothing else, then the
// scores that stay on their chains, each held in a register for K additions,
// and last the scores the heads started during the block.
template <uint32_t K, bool kFeatureForm, typename Offset>
[[gnu::always_inline]] inline void advance(const Plan& plan, const Layout& layout, const std::vector<uint32_t>& columns,
                                           const std::vector<std::vector<double>>& table, std::size_t t0,
                                           const double* __restrict previous, double* __restrict current,
                                           Offset* __restrict back, Work& work) {
  constexpr uint32_t kLanes = lanes(K);
  constexpr uint32_t kQuads = kLanes / 4;
  double* densities = work.densities.data();
  for (uint32_t m = 0; m < K; ++m) {
    const std::vector<double>& row = table[t0 + m];
    for (uint32_t c = 0; c < plan.columns; ++c) densities[c * kLanes + m] = no_nan(row[c]);
  }
  double* bulk = work.bulk.data();
  for (std::size_t b = 0; b < plan.bulk_columns.size(); ++b) {
    for (uint32_t m = 0; m < K; ++m) store(bulk + (b * K + m) * 4, splat(densities[plan.bulk_columns[b] * kLanes + m]));
  }

  // history[k]: the source's score before frame t0 + k, that is the score k
  // states up its chain at the block's start, moved on k frames.
  double* history = work.history.data();
  for (std::size_t g = 0; g < plan.sources.size(); ++g) {
    const uint32_t source = plan.sources[g];
    double* h = history + g * kLanes;
    const uint32_t column = layout.source_columns[g];
    if constexpr (K % 4 == 0) {
      if (column != kNone) {
        // Lane k of quad q adds the densities of the frames before t0 + k.
        const double* d = densities + column * kLanes;
        for (uint32_t q = 0; q < kQuads; ++q) {
          const Quad up = load(previous + source - 4 * q - 3);
          Quad v = __builtin_shuffle(up, QuadMask{3, 2, 1, 0});
          for (uint32_t m = 0; m < 4 * q; ++m) v += splat(d[m]);
          const QuadMask later[3] = {{0, -1, -1, -1}, {0, 0, -1, -1}, {0, 0, 0, -1}};
          for (uint32_t j = 0; j < 3; ++j) {
            const Quad moved = v + splat(d[4 * q + j]);
            v = later[j] ? moved : v;
          }
          store(h + 4 * q, v);
        }
        continue;
      }
    }
    for (uint32_t k = 0; k < K; ++k) {
      double v = previous[source - k];
      for (uint32_t m = 0; m < k; ++m) v += densities[columns[source - k + 1 + m] * kLanes + m];
      h[k] = v;
    }
  }

  // The heads: lane k is frame t0 + k. Candidates are walked in stored order
  // and only a strictly greater score replaces the best, so the first stored
  // of equal candidates wins, as in a frame-by-frame walk.
  double* heads = work.heads.data();
  for (std::size_t c = 0; c < plan.chains.size(); ++c) {
    const Chain& chain = plan.chains[c];
    Quad best[kQuads];
    QuadMask at[kQuads];
    Quad d[kQuads];
    for (uint32_t q = 0; q < kQuads; ++q) {
      best[q] = splat(kMinusInfinity);
      at[q] = QuadMask{0, 0, 0, 0};
      d[q] = load(densities + chain.column * kLanes + 4 * q);
    }
    const uint32_t* source = plan.candidate_source.data() + chain.first_candidate;
    const double* log_p = plan.candidate_log_p.data() + chain.first_candidate;
    for (uint32_t i = 0; i < chain.candidates; ++i) {
      const double* h = history + source[i] * kLanes;
      const Quad l = splat(log_p[i]);
      const auto i64 = static_cast<int64_t>(i);
      const QuadMask index = {i64, i64, i64, i64};
      for (uint32_t q = 0; q < kQuads; ++q) {
        Quad score = load(h + 4 * q) + l;
        if constexpr (!kFeatureForm) score = score + d[q];
        const QuadMask up = score > best[q];
        best[q] = up ? score : best[q];
        at[q] = up ? index : at[q];
      }
    }
    double* head = heads + c * kLanes;
    for (uint32_t q = 0; q < kQuads; ++q) store(head + 4 * q, kFeatureForm ? best[q] + d[q] : best[q]);
    if (chain.slot != kNone) {
      for (uint32_t k = 0; k < K; ++k) back[(t0 + k) * plan.slots + chain.slot] = static_cast<Offset>(at[k / 4][k % 4]);
    }
  }

  // Stretches are rounded up to whole quads; what that writes past a
  // stretch's end lands on scores written after it (a later stretch, a mixed
  // score, a head's, the next chain's) or in the padding.
  for (const Stretch& stretch : layout.stretches) {
    const double* from = previous + stretch.first;
    double* to = current + stretch.first + K;
    const double* d = bulk + stretch.bulk * K * 4;
    for (uint32_t i = 0; i < stretch.length; i += 4) {
      Quad v = load(from + i);
      for (uint32_t m = 0; m < K; ++m) v += load(d + m * 4);
      store(to + i, v);
    }
  }
  for (uint32_t state : layout.mixed) {
    double v = previous[state];
    for (uint32_t m = 0; m < K; ++m) v += densities[columns[state + 1 + m] * kLanes + m];
    current[state + K] = v;
  }
  // The head's score of frame t0 + k is K - 1 - k states down the chain at
  // the block's end, unless the chain is shorter.
  for (std::size_t c = 0; c < plan.chains.size(); ++c) {
    const Chain& chain = plan.chains[c];
    const double* head = heads + c * kLanes;
    if constexpr (K % 4 == 0) {
      if (chain.length >= K) {
        // Lane l of quad q is the head of frame t0 + 4q + l; at its j-th
        // state down the chain it takes the density of frame t0 + 4q + l + j,
        // so the lanes of one state read consecutive frames.
        for (uint32_t q = 0; q < kQuads; ++q) {
          const uint32_t last = K - 1 - 4 * q;  // the states lane 0 moves on
          Quad v = load(head + 4 * q);
          for (uint32_t j = 1; j <= last; ++j) {
            const Quad moved = v + load(densities + columns[chain.head + j] * kLanes + j + 4 * q);
            if (j + 3 <= last) {
              v = moved;
            } else {
              const int64_t lanes_on = last - j;  // lanes 0 to lanes_on move on
              v = QuadMask{0, 1, 2, 3} <= lanes_on ? moved : v;
            }
          }
          store(current + chain.head + last - 3, __builtin_shuffle(v, QuadMask{3, 2, 1, 0}));
        }
        continue;
      }
    }
    for (uint32_t k = K - std::min(K, chain.length); k < K; ++k) {
      double v = head[k];
      for (uint32_t m = k + 1; m < K; ++m) v += densities[columns[chain.head + m - k] * kLanes + m];
      current[chain.head + K - 1 - k] = v;
    }
  }
}

// Both score arrays carry four elements of padding on each side, so that
// quads may read and write a little past a chain.
constexpr std::size_t kPadding = 4;

template <bool kFeatureForm, typename Offset>
[[gnu::always_inline]] inline HiddenMarkovModel::Result decode(const Plan& plan, const TransitionModel& tm,
                                                               const std::vector<uint32_t>& columns,
                                                               const std::vector<std::vector<double>>& table,
                                                               const std::vector<double>& scores) {
  const uint32_t n = plan.states;
  const std::size_t frames = table.size();
  std::vector<double> first(n + 2 * kPadding, kMinusInfinity), second(first);
  double* previous = first.data() + kPadding;
  double* current = second.data() + kPadding;
  for (uint32_t s = 0; s < n; ++s) previous[s] = no_nan(scores[s]);
  std::vector<Offset> back(frames * plan.slots);
  constexpr uint32_t kLanes = lanes(kBlock);
  // The densities carry a quad of padding: the heads' moves read up to three
  // frames past a column's last.
  Work work{std::vector<double>(plan.columns * kLanes + 4), std::vector<double>(plan.bulk_columns.size() * kBlock * 4),
            std::vector<double>(plan.sources.size() * kLanes, kMinusInfinity),
            std::vector<double>(plan.chains.size() * kLanes)};

  std::size_t t = kFeatureForm ? 1 : 0;
  if (plan.block.frames == kBlock) {
    for (; t + kBlock <= frames; t += kBlock) {
      advance<kBlock, kFeatureForm, Offset>(plan, plan.block, columns, table, t, previous, current, back.data(),
                                            work);
      std::swap(previous, current);
    }
  }
  for (; t < frames; ++t) {
    advance<1, kFeatureForm, Offset>(plan, plan.single, columns, table, t, previous, current, back.data(), work);
    std::swap(previous, current);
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
  for (std::size_t i = frames; i-- > 0;) {
    path[i] = state;
    if (i == 0) break;
    const uint32_t begin = tm.pointers[state];
    const uint32_t degree = tm.pointers[state + 1] - begin;
    if (degree == 0) {
      state = 0;
    } else if (degree == 1) {
      state = tm.prev_states[begin];
    } else {
      state = tm.prev_states[begin + back[i * plan.slots + plan.slot[state]]];
    }
  }
  return {std::move(path), log_probability};
}

// The same decode compiled twice: for AVX2 and for plain x86-64.
template <bool kFeatureForm, typename Offset>
[[gnu::target("avx2")]] HiddenMarkovModel::Result decode_avx2(const Plan& plan, const TransitionModel& tm,
                                                              const std::vector<uint32_t>& columns,
                                                              const std::vector<std::vector<double>>& table,
                                                              const std::vector<double>& scores) {
  return decode<kFeatureForm, Offset>(plan, tm, columns, table, scores);
}

template <bool kFeatureForm, typename Offset>
HiddenMarkovModel::Result decode_plain(const Plan& plan, const TransitionModel& tm,
                                       const std::vector<uint32_t>& columns,
                                       const std::vector<std::vector<double>>& table,
                                       const std::vector<double>& scores) {
  return decode<kFeatureForm, Offset>(plan, tm, columns, table, scores);
}

template <bool kFeatureForm, typename Offset>
HiddenMarkovModel::Result decode_with(bool avx2, const Plan& plan, const TransitionModel& tm,
                                      const std::vector<uint32_t>& columns,
                                      const std::vector<std::vector<double>>& table,
                                      const std::vector<double>& scores) {
  return avx2 ? decode_avx2<kFeatureForm, Offset>(plan, tm, columns, table, scores)
              : decode_plain<kFeatureForm, Offset>(plan, tm, columns, table, scores);
}

template <bool kFeatureForm>
HiddenMarkovModel::Result decode_any_width(bool avx2, const Plan& plan, const TransitionModel& tm,
                                           const std::vector<uint32_t>& columns,
                                           const std::vector<std::vector<double>>& table,
                                           const std::vector<double>& scores) {
  // Back pointers are offsets into a head's incoming run, as narrow as the
  // longest run allows.
  if (plan.max_in_degree <= 0x100) return decode_with<kFeatureForm, uint8_t>(avx2, plan, tm, columns, table, scores);
  if (plan.max_in_degree <= 0x10000) {
    return decode_with<kFeatureForm, uint16_t>(avx2, plan, tm, columns, table, scores);
  }
  return decode_with<kFeatureForm, uint32_t>(avx2, plan, tm, columns, table, scores);
}

}  // namespace

ViterbiDecoder::ViterbiDecoder(const HiddenMarkovModel& hmm, const std::vector<std::vector<double>>& table)
    : hmm_(hmm), table_(table), plan_(make_plan(*hmm.transition_model, hmm.observation_model->pointers)) {
  for (const std::vector<double>& row : table) {
    if (row.size() < plan_->columns) throw std::invalid_argument("Observation densities do not fit the observation model");
  }
}

ViterbiDecoder::~ViterbiDecoder() = default;

HiddenMarkovModel::Result ViterbiDecoder::run(std::vector<double> scores, bool feature_form,
                                              Instructions instructions) const {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  const bool avx2 = has_avx2 && instructions == Instructions::Best;
  const TransitionModel& tm = *hmm_.transition_model;
  const std::vector<uint32_t>& columns = hmm_.observation_model->pointers;
  return feature_form ? decode_any_width<true>(avx2, *plan_, tm, columns, table_, scores)
                      : decode_any_width<false>(avx2, *plan_, tm, columns, table_, scores);
}
