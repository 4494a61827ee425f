/*
 * Tests the Viterbi decoder on models small enough to reason about or to search completely. sparse
 * builds the transitions, and TableModel supplies a fixed table of log densities, so the
 * observations passed to viterbi matter only through their type and number. The type selects the
 * form: a vector of activations takes a transition before the first frame, a vector of feature
 * rows does not. Random models are compared with brute_force, which scores every sequence, and
 * hand-built ones cover ties, impossible paths, empty input and predecessor counts beyond 8 and 16
 * bits.
 */
#include "HiddenMarkovModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "Logger.h"
#include "TableObservationModel.h"
#include "TempFolder.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

using pulsewright_test::TableModel;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entry i of the three lists is one transition. The target comes first, so sparse({1, 0}, {0, 1},
// ...) means 0 -> 1 and 1 -> 0.
std::shared_ptr<TransitionModel> sparse(const std::vector<uint32_t>& to, const std::vector<uint32_t>& from,
                                        const std::vector<double>& p) {
  const auto [prev, pointers, probabilities] = TransitionModel::make_sparse(to, from, p);
  return std::make_shared<TransitionModel>(prev, pointers, probabilities);
}

// Every state its own density column.
std::vector<uint32_t> identity_pointers(uint32_t n) {
  std::vector<uint32_t> pointers(n);
  for (uint32_t s = 0; s < n; ++s) pointers[s] = s;
  return pointers;
}

// Tries every state sequence, the one before the first frame included for the
// activation form. Ties go to the sequence that is smallest read from its last
// frame backwards, which is what the decoder's rules (lowest final state,
// first stored predecessor) amount to.
HiddenMarkovModel::Result brute_force(const TransitionModel& tm, const std::vector<uint32_t>& columns,
                                      const std::vector<double>& initial, const std::vector<std::vector<double>>& d,
                                      bool feature_form) {
  const uint32_t n = tm.num_states();
  const std::size_t frames = d.size();
  // In the activation form seq[0] is the state before the first frame, so the sequence is one
  // longer than the path.
  const std::size_t length = frames + (feature_form ? 0 : 1);
  // Looks through the transitions stored for the target. A pair that is not stored scores -inf,
  // which rules out each sequence using it.
  const auto log_p = [&](uint32_t from, uint32_t to) {
    double best = -kInf;
    for (uint32_t k = tm.pointers[to]; k < tm.pointers[to + 1]; ++k) {
      if (tm.prev_states[k] == from) best = std::max(best, tm.log_probabilities[k]);
    }
    return best;
  };
  std::vector<uint32_t> seq(length, 0), best_seq;
  double best = -kInf;
  for (;;) {
    double score = std::log(initial[seq[0]]);
    // The feature form observes frame 0 in the initial state itself; the activation form has no
    // density for seq[0].
    if (feature_form) score += d[0][columns[seq[0]]];
    for (std::size_t i = 1; i < length; ++i) {
      // Frame t belongs to seq[t] in the feature form and to seq[t + 1] in the activation form.
      const std::size_t t = feature_form ? i : i - 1;
      if (feature_form) {
        // Terms are added one at a time in frame order. Another grouping could round differently,
        // which would upset both the ties and the exact comparison of scores.
        score = score + log_p(seq[i - 1], seq[i]);
        score = score + d[t][columns[seq[i]]];
      } else {
        score = score + log_p(seq[i - 1], seq[i]) + d[t][columns[seq[i]]];
      }
    }
    const bool reversed_smaller =
        std::lexicographical_compare(seq.rbegin(), seq.rend(), best_seq.rbegin(), best_seq.rend());
    // Sequences scoring -inf are not stored: they do not beat the starting value, and the tie rule
    // applies only once a sequence has been kept.
    if (score > best || (score == best && !best_seq.empty() && reversed_smaller)) {
      best = score;
      best_seq = seq;
    }
    // Counts through all n^length sequences like an odometer with seq[0] as the fastest digit: for
    // n = 2 it goes 000, 100, 010, 110 and so on. A carry out of the last digit ends the search.
    std::size_t i = 0;
    while (i < length && ++seq[i] == n) seq[i++] = 0;
    if (i == length) break;
  }
  if (!std::isfinite(best)) return {{}, best};
  // Keeps the last `frames` states, which drops the one before the first frame in the activation
  // form.
  std::vector<uint32_t> path(best_seq.end() - static_cast<std::ptrdiff_t>(frames), best_seq.end());
  return {path, best};
}

struct RandomModel {
  std::shared_ptr<TransitionModel> tm;
  std::vector<double> initial;
  std::vector<std::vector<double>> table;
};

// Small random models whose probabilities and densities repeat a few values,
// so that ties are common.
RandomModel random_model(std::mt19937& random, uint32_t n, std::size_t frames) {
  // At least one target per state, so no state is a dead end.
  std::uniform_int_distribution<uint32_t> out_degree(1, n);
  const std::vector<double> levels = {-0.5, -1.0, -2.0, -kInf};
  std::uniform_int_distribution<std::size_t> level(0, levels.size() - 1);
  std::vector<uint32_t> to, from;
  std::vector<double> p;
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<uint32_t> targets(n);
    for (uint32_t i = 0; i < n; ++i) targets[i] = i;
    // Taking the first k of a shuffled list gives distinct targets, so a transition is not stored
    // twice and the k shares of 1 / k sum to 1.
    std::shuffle(targets.begin(), targets.end(), random);
    const uint32_t k = out_degree(random);
    for (uint32_t i = 0; i < k; ++i) {
      to.push_back(targets[i]);
      from.push_back(s);
      p.push_back(1.0 / k);
    }
  }
  RandomModel model{sparse(to, from, p), std::vector<double>(n, 1.0 / n), {}};
  // An empty distribution stands for the uniform one, so both ways of asking for it are exercised.
  if (random() % 2) model.initial = {};  // uniform
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> row(n);
    // Mostly multiples of 1/8 from 0 down to -1.875, for example 5 gives -0.625. They are exact in
    // binary, so equal density sums compare equal. About one value in eight comes from levels
    // instead, which brings in -inf.
    for (double& v : row) v = random() % 8 == 0 ? levels[level(random)] : -std::ldexp(double(random() % 16), -3);
    model.table.push_back(row);
  }
  return model;
}

}  // namespace

TEST(HiddenMarkovModel, InitialDistributionIsUniformOrChecked) {
  auto tm = sparse({1, 2, 3, 0}, {0, 1, 2, 3}, {1, 1, 1, 1});
  auto om = std::make_shared<TableModel>(identity_pointers(4), std::vector<std::vector<double>>{});
  const HiddenMarkovModel uniform(tm, om, {});
  EXPECT_THAT(uniform.initial_distribution, ElementsAre(0.25, 0.25, 0.25, 0.25));
  EXPECT_EQ(uniform.current_distribution, uniform.initial_distribution);

  auto tm3 = sparse({0, 1, 2}, {0, 1, 2}, {1, 1, 1});
  auto om3 = std::make_shared<TableModel>(identity_pointers(3), std::vector<std::vector<double>>{});
  try {
    // The length fits here, so it is the sum that is refused, with the value found in the message.
    HiddenMarkovModel(tm3, om3, {0.5, 0.5, 0.5});
    FAIL() << "accepted a distribution summing to 1.5";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initial distribution must sum to 1.0 (got 1.500000)");
  }
  auto tm2 = sparse({0, 1}, {0, 1}, {1, 1});
  auto om2 = std::make_shared<TableModel>(identity_pointers(2), std::vector<std::vector<double>>{});
  // A sum off by 1e-11 is within the tolerance.
  EXPECT_NO_THROW(HiddenMarkovModel(tm2, om2, {0.5, 0.5 + 1e-11}));
  // These two values do sum to 1, but the model has three states; the next check pairs two states
  // with an observation model for three.
  EXPECT_THROW(HiddenMarkovModel(tm3, om3, {0.5, 0.5}), std::invalid_argument);
  EXPECT_THROW(HiddenMarkovModel(tm2, om3, {}), std::invalid_argument);

  HiddenMarkovModel model(tm2, om2, {0.25, 0.75});
  model.reset({1.0, 0.0});
  EXPECT_THAT(model.current_distribution, ElementsAre(1.0, 0.0));
  // An empty reset goes back to the distribution given at construction, not to the uniform one.
  model.reset({});
  EXPECT_THAT(model.current_distribution, ElementsAre(0.25, 0.75));
}

TEST(HiddenMarkovModel, TheTwoFormsStartDifferently) {
  // 0 -> 1 and 1 -> 0, starting in 0: the activation form takes one
  // transition before the first frame, the feature form none.
  auto tm = sparse({1, 0}, {0, 1}, {1.0, 1.0});
  struct Case {
    std::size_t frames;
    std::vector<uint32_t> activation, feature;
  };
  // Each state has one successor, so the path is fixed by where it starts and the densities cannot
  // change it.
  for (const Case& c : std::vector<Case>{{1, {1}, {0}}, {2, {1, 0}, {0, 1}}, {3, {1, 0, 1}, {0, 1, 0}}}) {
    auto om =
        std::make_shared<TableModel>(identity_pointers(2), std::vector<std::vector<double>>(c.frames, {-1.0, -2.0}));
    const HiddenMarkovModel hmm(tm, om, {1.0, 0.0});
    EXPECT_THAT(hmm.viterbi(std::vector<double>(c.frames)).first, ElementsAreArray(c.activation));
    EXPECT_THAT(hmm.viterbi(std::vector<std::vector<double>>(c.frames)).first, ElementsAreArray(c.feature));
  }
}

TEST(HiddenMarkovModel, TiesGoToTheLowerState) {
  // Both 0 and 1 lead to 2 and to themselves with equal scores.
  auto tm = sparse({0, 2, 1, 2, 2}, {0, 0, 1, 1, 2}, {0.5, 0.5, 0.5, 0.5, 1.0});
  auto om =
      std::make_shared<TableModel>(identity_pointers(3), std::vector<std::vector<double>>{{-1, -1, -9}, {-9, -9, -1}});
  const HiddenMarkovModel hmm(tm, om, {0.5, 0.5, 0.0});
  EXPECT_THAT(hmm.viterbi(std::vector<std::vector<double>>(2)).first, ElementsAre(0, 2));
  // Equal final scores: the path ends in the lower state.
  auto flat = std::make_shared<TableModel>(identity_pointers(3), std::vector<std::vector<double>>{{-1, -1, -9}});
  const HiddenMarkovModel ends(tm, flat, {0.5, 0.5, 0.0});
  EXPECT_THAT(ends.viterbi(std::vector<std::vector<double>>(1)).first, ElementsAre(0));
  EXPECT_THAT(ends.viterbi(std::vector<double>(1)).first, ElementsAre(0));
}

TEST(HiddenMarkovModel, NoFinitePathGivesAnEmptyPathAndAWarning) {
  auto tm = sparse({1, 0}, {0, 1}, {1.0, 1.0});
  auto om = std::make_shared<TableModel>(identity_pointers(2),
                                         std::vector<std::vector<double>>{{-1, -1}, {-kInf, -kInf}, {-1, -1}});
  // Both states are at -inf in the middle frame, so no path crosses it although the frames around
  // it are fine.
  const HiddenMarkovModel hmm(tm, om, {});
  const std::string warning = "Warning: -inf log probability during Viterbi decoding, cannot find a valid path\n";
  CaptureStderr();
  const auto activation = hmm.viterbi(std::vector<double>(3));
  EXPECT_EQ(GetCapturedStderr(), warning);
  // GetCapturedStderr ends a capture, so each call needs a new one; the exact match also shows
  // that the warning appears once per call.
  CaptureStderr();
  const auto feature = hmm.viterbi(std::vector<std::vector<double>>(3));
  EXPECT_EQ(GetCapturedStderr(), warning);
  EXPECT_TRUE(activation.first.empty());
  EXPECT_EQ(activation.second, -kInf);
  EXPECT_TRUE(feature.first.empty());
  EXPECT_EQ(feature.second, -kInf);
}

TEST(HiddenMarkovModel, ZeroFramesGiveAnEmptyPath) {
  const mixloom_test::TempFolder folder("pulsewright-hmm");
  const std::filesystem::path log = folder.path("log.txt");
  Logger::logFilePath = log.string();
  Logger::setFileLogging(true);

  auto tm = sparse({1, 0}, {0, 1}, {1.0, 1.0});
  auto om = std::make_shared<TableModel>(identity_pointers(2), std::vector<std::vector<double>>{});
  const HiddenMarkovModel hmm(tm, om, {0.25, 0.75});
  const auto activation = hmm.viterbi(std::vector<double>{});
  EXPECT_TRUE(activation.first.empty());
  // With no frames the score is that of the likeliest initial state, and no transition is added.
  EXPECT_DOUBLE_EQ(activation.second, std::log(0.75));
  const auto feature = hmm.viterbi(std::vector<std::vector<double>>{});
  EXPECT_TRUE(feature.first.empty());
  Logger::setFileLogging(false);

  std::ifstream in(log);
  std::vector<std::string> messages;
  // Cuts off everything up to "] ", leaving the message with its trailing space.
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find("] ") + 2));
  EXPECT_THAT(messages, ElementsAre("Viterbi decoding with 0 observations ", "Number of states: 2 ",
                                    "Observation densities calculated ", "Viterbi variables initialized ",
                                    "Viterbi decoding with 0 observations ",
                                    "Viterbi decoding completed with log probability: -0.287682 "));
}

TEST(HiddenMarkovModel, DensitiesThatDoNotFitAreRejected) {
  auto tm = sparse({1, 0}, {0, 1}, {1.0, 1.0});
  // State 1 points at column 1, but the row has only column 0.
  auto short_rows = std::make_shared<TableModel>(identity_pointers(2), std::vector<std::vector<double>>{{-1}});
  EXPECT_THROW(HiddenMarkovModel(tm, short_rows, {}).viterbi(std::vector<double>(1)), std::invalid_argument);
  // One row of densities for two frames.
  auto too_few = std::make_shared<TableModel>(identity_pointers(2), std::vector<std::vector<double>>{{-1, -1}});
  EXPECT_THROW(HiddenMarkovModel(tm, too_few, {}).viterbi(std::vector<std::vector<double>>(2)), std::invalid_argument);
}

TEST(ObservationModel, DensitiesAreTheExponentials) {
  // One state but two columns: the exponentials cover the whole table, including a column that no
  // state points at.
  auto om = TableModel({0}, {{std::log(0.25), 0.0}});
  const auto table = om.densities({0.0});
  ASSERT_EQ(table.size(), 1u);
  EXPECT_DOUBLE_EQ(table[0][0], 0.25);
  EXPECT_EQ(table[0][1], 1.0);
}

TEST(DensityLog, KeepsTheArgumentInsideZeroToOne) {
  const double floor_log = std::log(kDensityFloor);
  struct Case {
    double x, want;
  };
  // The floor replaces zero, negative values and NaN only. 1e-300 is far smaller than the floor
  // and still keeps its own log, so the floor is not a lower bound for positive input.
  for (const Case& c : std::vector<Case>{{0.5, std::log(0.5)},
                                         {1e-300, std::log(1e-300)},
                                         {1.0, 0.0},
                                         {0.0, floor_log},
                                         {-0.25, floor_log},
                                         {std::nan(""), floor_log},
                                         {1.5, 0.0}}) {
    EXPECT_EQ(density_log(c.x), c.want) << c.x;
  }
}

TEST(Viterbi, MatchesABruteForceSearchOnTinyModels) {
  // The seed makes runs repeatable with one standard library; the distributions and shuffle may
  // give other models with another.
  std::mt19937 random(20261218);
  int decoded = 0;
  for (int trial = 0; trial < 600; ++trial) {
    // The two cycles pair 1 to 4 states with 1 to 6 frames, 25 trials for each pair. The largest
    // search is 4^7 = 16384 sequences.
    const uint32_t n = 1 + trial % 4;
    const std::size_t frames = 1 + (trial / 4) % 6;
    RandomModel m = random_model(random, n, frames);
    auto om = std::make_shared<TableModel>(identity_pointers(n), m.table);
    const HiddenMarkovModel hmm(m.tm, om, m.initial);
    for (bool feature_form : {false, true}) {
      // Uses the distribution held by the HMM, since m.initial may be empty and brute_force reads
      // it by state.
      const auto want = brute_force(*m.tm, om->pointers, hmm.initial_distribution, m.table, feature_form);
      CaptureStderr();
      const auto got = feature_form ? hmm.viterbi(std::vector<std::vector<double>>(frames))
                                    : hmm.viterbi(std::vector<double>(frames));
      // Discards the warning of an impossible model and ends the capture before the next one
      // starts.
      GetCapturedStderr();
      ASSERT_EQ(got.first, want.first) << "trial " << trial << (feature_form ? " feature" : " activation");
      if (!want.first.empty()) {
        EXPECT_EQ(got.second, want.second) << "trial " << trial;
        ++decoded;
      }
    }
  }
  // There are 1200 decodes in total, so this guards against a test that compares mostly empty
  // paths.
  EXPECT_GT(decoded, 600);  // most trials have a finite path
}

TEST(Viterbi, StatesWithHundredsOfPredecessorsDecodeExactly) {
  // 300 states, each reachable from every state: back pointers need more
  // than 8 bits. Scores differ per source, so the path is unique; the
  // brute-force search is too slow here, so the best path is built by hand:
  // the density rewards state (7 * t) % 300 at frame t.
  constexpr uint32_t n = 300;
  std::vector<uint32_t> to, from;
  std::vector<double> p;
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t d = 0; d < n; ++d) {
      to.push_back(d);
      from.push_back(s);
      p.push_back(1.0 / n);
    }
  }
  const std::size_t frames = 5;
  std::vector<std::vector<double>> table(frames, std::vector<double>(n, -5.0));
  std::vector<uint32_t> want;
  for (std::size_t t = 0; t < frames; ++t) {
    // The favoured states are 250, 257, 264, 271 and 278. All transitions cost log(1 / 300), so a
    // density of -1 against -5 decides each frame. Predecessors 257, 264 and 271 do not fit in 8
    // bits; 257 would come back as 1.
    const uint32_t s = static_cast<uint32_t>((7 * t + 250) % n);
    table[t][s] = -1.0;
    want.push_back(s);
  }
  auto om = std::make_shared<TableModel>(identity_pointers(n), table);
  const HiddenMarkovModel hmm(sparse(to, from, p), om, {});
  EXPECT_EQ(hmm.viterbi(std::vector<double>(frames)).first, want);
  EXPECT_EQ(hmm.viterbi(std::vector<std::vector<double>>(frames)).first, want);
}

TEST(Viterbi, BackPointersBeyondSixteenBits) {
  // Every state leads to state 0 only, so state 0 has 70,000 predecessors;
  // the first frame favours state 66,000, which the trace back must find again.
  constexpr uint32_t n = 70000;
  // Above 65535: cut to 16 bits it would come back as 464.
  constexpr uint32_t favoured = 66000;
  std::vector<uint32_t> to(n, 0), from(n);
  for (uint32_t s = 0; s < n; ++s) from[s] = s;
  // All states share column 0 except the favoured one, so two columns are enough for 70,000
  // states.
  std::vector<uint32_t> columns(n, 0);
  columns[favoured] = 1;
  auto om = std::make_shared<TableModel>(columns, std::vector<std::vector<double>>{{-3.0, -1.0}, {-1.0, -1.0}});
  const HiddenMarkovModel hmm(sparse(to, from, std::vector<double>(n, 1.0)), om, {});
  const auto [path, log_probability] = hmm.viterbi(std::vector<std::vector<double>>(2));
  EXPECT_THAT(path, ElementsAre(favoured, 0));
  // log(1 / n) for the start, -1 for each of the two frames, and log(1) = 0 for the transition.
  EXPECT_DOUBLE_EQ(log_probability, std::log(1.0 / n) - 2.0);
}
