/*
 * Compares the Viterbi decoder with a plain walk over every stored transition, for random chain
 * models and for the models of the two trackers. Each comparison demands the same state path and
 * the same bits in the log probability, for both instruction choices. Two forms are covered: the
 * feature form spends the first frame's densities on the start scores, while the activation form
 * takes a transition before every frame. The reference walk and the decoder must therefore start
 * from the same scores and add their terms in the same order.
 */
#include "ViterbiDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "BeatTrackingProcessor.h"
#include "DownBeatTrackingProcessor.h"
#include "SyntheticActivations.h"
#include "TableObservationModel.h"

namespace {

using pulsewright_test::TableModel;
constexpr double kInf = std::numeric_limits<double>::infinity();
using Instructions = ViterbiDecoder::Instructions;

// The recursion as written down: every stored transition of every state in
// every frame, one frame after the other, a candidate replacing the best only
// when strictly greater.
HiddenMarkovModel::Result walk_every_transition(const HiddenMarkovModel& hmm,
                                                const std::vector<std::vector<double>>& d, bool feature_form) {
  const TransitionModel& tm = *hmm.transition_model;
  const std::vector<uint32_t>& columns = hmm.observation_model->pointers;
  const uint32_t n = tm.num_states();
  const std::size_t frames = d.size();
  std::vector<double> previous(n), current(n);
  // In the feature form frame 0 is already counted here, so the main loop starts at frame 1. In
  // the activation form these scores belong to the moment before frame 0.
  for (uint32_t s = 0; s < n; ++s) {
    previous[s] = std::log(hmm.initial_distribution[s]) + (feature_form ? d[0][columns[s]] : 0.0);
  }
  // A state with no finite way in keeps predecessor 0. That entry is not followed on a finite
  // path, because the state's score is minus infinity.
  std::vector<std::vector<uint32_t>> back(frames, std::vector<uint32_t>(n, 0));
  for (std::size_t t = feature_form ? 1 : 0; t < frames; ++t) {
    for (uint32_t s = 0; s < n; ++s) {
      const double density = d[t][columns[s]];
      double best = -kInf;
      for (uint32_t k = tm.pointers[s]; k < tm.pointers[s + 1]; ++k) {
        // The density joins each candidate in one form and only the winner in the other.
        // Mathematically this is equal, but rounding can differ and even change which candidate
        // wins, so the order of additions must stay as it is.
        const double score = feature_form ? previous[tm.prev_states[k]] + tm.log_probabilities[k]
                                          : previous[tm.prev_states[k]] + tm.log_probabilities[k] + density;
        // Of equal candidates the first stored one wins; using >= here would pick another path on
        // ties. Minus infinity never replaces the starting value.
        if (score > best) {
          best = score;
          back[t][s] = tm.prev_states[k];
        }
      }
      current[s] = feature_form ? best + density : best;
    }
    previous.swap(current);
  }
  uint32_t state = 0;
  for (uint32_t s = 1; s < n; ++s) {
    // Ties between final states go to the lowest state number.
    if (previous[s] > previous[state]) state = s;
  }
  const double log_probability = previous[state];
  // Without a finite path there is nothing to trace back, so the path stays empty and only the
  // score is returned.
  if (!std::isfinite(log_probability)) return {{}, log_probability};
  std::vector<uint32_t> path(frames);
  // The state is recorded before stepping back, so path[t] is the state in frame t. The step taken
  // at t = 0 leads before the first frame and its result is not used.
  for (std::size_t t = frames; t-- > 0;) {
    path[t] = state;
    state = back[t][state];
  }
  return {path, log_probability};
}

// Runs the decoder on the scores the public forms start from.
HiddenMarkovModel::Result decode(const HiddenMarkovModel& hmm, const std::vector<std::vector<double>>& table,
                                 bool feature_form, Instructions instructions) {
  const std::vector<uint32_t>& columns = hmm.observation_model->pointers;
  std::vector<double> scores(hmm.num_states());
  for (uint32_t s = 0; s < hmm.num_states(); ++s) {
    // Must match the start scores of walk_every_transition, including the first frame's density in
    // the feature form, which needs at least one frame.
    scores[s] = std::log(hmm.initial_distribution[s]) + (feature_form ? table[0][columns[s]] : 0.0);
  }
  return ViterbiDecoder(hmm, table).run(scores, feature_form, instructions);
}

// Comparing the bit patterns is stricter than ==: it tells 0.0 from -0.0 and allows no rounding
// difference.
uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

void expect_same(const HiddenMarkovModel::Result& got, const HiddenMarkovModel::Result& want,
                 const std::string& what) {
  // A failed assertion leaves only this helper, not the calling test; a caller that should stop
  // has to ask HasFatalFailure.
  ASSERT_EQ(got.first, want.first) << what;
  EXPECT_EQ(bits(got.second), bits(want.second))
      << what << ": " << got.second << " against " << want.second;
}

// Chains of states each entered only from the one before it with
// probability 1, as in the trackers' models, whose heads read other states
// with a few repeated probabilities (so that ties are common). With
// `far_sources` the heads read only states at least `reach` states down a
// chain of at least that length, so that the decoder may move several frames
// at once; otherwise any state. Densities repeat a few values, some minus
// infinity, over three columns, the first positions of a chain mostly in
// column 1 and a few stray states in column 2.
struct ChainModel {
  HiddenMarkovModel hmm;
  std::vector<std::vector<double>> table;
};

// Lays the chains out one after another, collects the states that heads may read, then writes the
// transitions in state order, since pointers needs one entry per state as it goes. The result
// depends only on the generator's state and the arguments.
ChainModel chain_model(std::mt19937& random, bool far_sources, std::size_t frames) {
  constexpr uint32_t reach = 12;
  std::uniform_int_distribution<uint32_t> length(1, 30), degree(0, 6), pick(0, 7);
  std::vector<uint32_t> heads, lengths;
  uint32_t n = 0;
  const uint32_t chains = 2 + random() % 10;
  for (uint32_t c = 0; c < chains; ++c) {
    heads.push_back(n);
    // The first two chains have at least 13 states, so the list of sources is not empty even when
    // far_sources excludes the short chains.
    lengths.push_back(c < 2 ? reach + length(random) : length(random));
    n += lengths.back();
  }
  std::vector<uint32_t> sources;
  for (uint32_t c = 0; c < chains; ++c) {
    for (uint32_t p = 0; p < lengths[c]; ++p) {
      // Positions count from 0, so position 11 is the first one allowed. A score leaving a head
      // takes 11 frames to get there and one more to enter another head, 12 in all.
      if (!far_sources || p + 1 >= reach) sources.push_back(heads[c] + p);
    }
  }
  const std::vector<double> probabilities = {1.0, 0.5, 0.25, 0.125, 0.0};
  std::vector<uint32_t> prev, pointers{0};
  std::vector<double> p;
  std::vector<uint32_t> columns(n);
  for (uint32_t c = 0; c < chains; ++c) {
    std::vector<uint32_t> from;
    // A degree of 0 gives a head that nothing enters: its two pointers are equal, and its score is
    // minus infinity after one transition.
    const uint32_t k = degree(random);
    for (uint32_t i = 0; i < k; ++i) from.push_back(sources[random() % sources.size()]);
    // Sources are kept in ascending order within a row, as make_sparse stores them, and the same
    // source may occur twice with different probabilities.
    std::sort(from.begin(), from.end());
    for (uint32_t source : from) {
      prev.push_back(source);
      p.push_back(probabilities[random() % probabilities.size()]);
    }
    pointers.push_back(static_cast<uint32_t>(prev.size()));
    for (uint32_t s = heads[c] + 1; s < heads[c] + lengths[c]; ++s) {
      prev.push_back(s - 1);
      p.push_back(1.0);
      pointers.push_back(static_cast<uint32_t>(prev.size()));
    }
    const uint32_t event = 1 + random() % 4;
    // One state in eight is a stray in column 2, whatever its position; the others use column 1
    // for the first one to four positions and column 0 after that.
    for (uint32_t i = 0; i < lengths[c]; ++i) columns[heads[c] + i] = pick(random) == 0 ? 2 : i < event ? 1 : 0;
  }
  const std::vector<double> levels = {-0.5, -1.0, -2.0, -kInf};
  std::vector<std::vector<double>> table(frames, std::vector<double>(3));
  for (auto& row : table) {
    // Usually a multiple of 1/8 from -0.125 to -2, which a double holds exactly, so sums of
    // densities often coincide. One value in sixteen comes from levels instead and may be minus
    // infinity.
    for (double& v : row) v = random() % 16 == 0 ? levels[random() % levels.size()] : -std::ldexp(1 + random() % 16, -3);
  }
  auto tm = std::make_shared<TransitionModel>(prev, pointers, p);
  return {HiddenMarkovModel(tm, std::make_shared<TableModel>(columns, table), {}), table};
}

}  // namespace

TEST(ViterbiDecoder, ChainModelsDecodeAsAWalkOverEveryTransition) {
  std::mt19937 random(20261219);
  int finite = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Even trials use far sources, odd trials any source, so both kinds of model get 200 trials.
    const bool far_sources = trial % 2 == 0;
    const std::size_t frames = 1 + random() % 70;
    const ChainModel m = chain_model(random, far_sources, frames);
    for (bool feature_form : {false, true}) {
      // The walk does not depend on the instruction set, so one result serves both runs below.
      const auto want = walk_every_transition(m.hmm, m.table, feature_form);
      finite += want.first.empty() ? 0 : 1;
      for (Instructions instructions : {Instructions::Best, Instructions::Plain}) {
        expect_same(decode(m.hmm, m.table, feature_form, instructions), want,
                    "trial " + std::to_string(trial) + (feature_form ? " feature" : " activation") +
                        (instructions == Instructions::Plain ? " plain" : ""));
        if (HasFatalFailure()) return;
      }
    }
  }
  // Each trial counts twice, once per form, so this asks for more than half of 800 walks. Without
  // it, models with only empty paths could pass.
  EXPECT_GT(finite, 400);  // most trials have a finite path to compare
}

TEST(ViterbiDecoder, TheTrackersModelsDecodeAsAWalkOverEveryTransition) {
  // 1,003 frames: whole blocks of frames and a remainder.
  constexpr double kFps = 100;
  const auto times = pulsewright_test::beat_times(96, 150, 10.03, 0.3);
  const auto beat = pulsewright_test::smeared_activations(times, 10.03, kFps, 0.8, 0.2, 23);
  const BeatTrackingProcessor tracker(55, 215, 0, 100, 16, true, 0.05, kFps, false);
  const auto densities = tracker.observation_model->log_densities(beat);
  ASSERT_EQ(densities.size(), 1003u);
  const auto want = walk_every_transition(tracker.hmm, densities, false);
  // A full-length path shows that the walk found a finite score; two empty paths would also
  // compare equal.
  ASSERT_EQ(want.first.size(), 1003u);
  for (Instructions instructions : {Instructions::Best, Instructions::Plain}) {
    expect_same(decode(tracker.hmm, densities, false, instructions), want, "beat tracker");
  }

  const auto down = pulsewright_test::smeared_activations(times, 10.03, kFps, 0.6, 0.1, 29);
  std::vector<std::vector<double>> frames;
  // Each frame holds the beat and the downbeat activation, in that order; both curves have the
  // same length because duration and frame rate agree.
  for (std::size_t t = 0; t < beat.size(); ++t) frames.push_back({beat[t], down[t]});
  const DownBeatTrackingProcessor downbeats({3}, 55, 215, 0, 100, 16, 0.05, true, kFps);
  const HiddenMarkovModel& hmm = *downbeats.hmms.front();
  const auto table = hmm.observation_model->log_densities(frames);
  // The downbeat model is decoded in the feature form, the beat model above in the activation
  // form.
  const auto bar_want = walk_every_transition(hmm, table, true);
  ASSERT_EQ(bar_want.first.size(), 1003u);
  for (Instructions instructions : {Instructions::Best, Instructions::Plain}) {
    expect_same(decode(hmm, table, true, instructions), bar_want, "downbeat tracker");
  }
}
