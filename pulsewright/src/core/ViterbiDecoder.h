#pragma once
// The Viterbi recursion behind HiddenMarkovModel::viterbi, kept apart so that
// the tests can run both of its compiled copies.
//
// Most states of the trackers' models have one predecessor, the state before
// them, with probability 1: the model is a set of chains, each entered at its
// head. The decoder moves every chain on by several frames at once, holding a
// score in a register for those frames instead of reading and writing it once
// per frame, and decodes the heads of those frames together. Each score still
// takes exactly the additions, in the order, of a walk over the stored
// transitions frame by frame, so path and log probability are bit for bit the
// same as that walk's.
//
// A decoder only reads the model and the table it was given; both must
// outlive it. One decoder may run from several threads at once.
#include <memory>
#include <vector>

#include "HiddenMarkovModel.h"

class ViterbiDecoder {
 public:
  // Best: the AVX2 copy where the processor has AVX2, the plain x86-64 copy
  // elsewhere. Plain: the plain copy everywhere.
  enum class Instructions { Best, Plain };

  // `table` holds the log densities, one row per frame. Throws
  // std::invalid_argument "Observation densities do not fit the observation
  // model" when a row lacks a column the observation model points to.
  ViterbiDecoder(const HiddenMarkovModel& hmm, const std::vector<std::vector<double>>& table);
  ~ViterbiDecoder();

  // `scores`: each state's score before the first step. The activation form
  // steps into every frame of the table; the feature form, whose scores
  // already hold the first frame, into every frame after the first. Returns
  // an empty path when no final score is finite.
  HiddenMarkovModel::Result run(std::vector<double> scores, bool feature_form,
                                Instructions instructions = Instructions::Best) const;

  // How a decode walks the model, derived from its arrays.
  struct Plan;

 private:
  const HiddenMarkovModel& hmm_;
  const std::vector<std::vector<double>>& table_;
  std::unique_ptr<const Plan> plan_;
};
