#pragma once
// A hidden Markov model over a sparse transition model, decoded with the
// Viterbi algorithm in the log domain.
//
// Decoding only reads the model, so one model may be decoded from several
// threads at once; every call allocates its own working memory. Back pointers
// are kept only for states with more than one predecessor, as the offset of
// the chosen transition within the state's incoming run (8 bits when no state
// has more than 256 predecessors), so a decode of the beat tracker costs about
// 82 bytes per frame rather than 4 bytes per state per frame.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ObservationModel.h"
#include "TransitionModel.h"

class HiddenMarkovModel {
 public:
  // The state path (one state per frame) and its log probability.
  using Result = std::pair<std::vector<uint32_t>, double>;

  // An empty initial distribution means a uniform one. A given distribution
  // must sum to 1 within 1e-10 (std::runtime_error "Initial distribution must
  // sum to 1.0 (got <sum>)") and have one element per state. Both models must
  // be given, and the observation model needs one pointer per state
  // (std::invalid_argument otherwise).
  HiddenMarkovModel(std::shared_ptr<TransitionModel> transition_model,
                    std::shared_ptr<ObservationModel> observation_model,
                    const std::vector<double>& initial_distribution);

  // Activation form: one value per frame. One transition is taken before the
  // first frame. Logs its progress through Logger::info. When no path has a
  // finite log probability, the path is empty and a warning goes to standard
  // error. Throws std::invalid_argument only when the observation model's
  // table does not fit the frames or its pointers.
  Result viterbi(const std::vector<double>& observations) const;

  // Feature form: one vector per frame. The initial distribution applies to
  // the first frame directly. Logs nothing; otherwise as the activation form.
  // Zero frames give an empty path.
  Result viterbi(const std::vector<std::vector<double>>& observations) const;

  // Sets current_distribution (to initial_distribution when empty). Decoding
  // never reads it.
  void reset(const std::vector<double>& initial_distribution);

  std::shared_ptr<TransitionModel> transition_model;
  std::shared_ptr<ObservationModel> observation_model;
  std::vector<double> initial_distribution;
  std::vector<double> current_distribution;

  uint32_t num_states() const { return transition_model->num_states(); }
};
