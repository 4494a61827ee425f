#pragma once
// Runs the NumPy reference decoder (viterbi_reference.py, with Debian's
// /usr/bin/python3) on a model's arrays and a density table, so the tests can
// compare its path with the C++ decoder's.
#include <cstdint>
#include <vector>

#include "HiddenMarkovModel.h"

namespace pulsewright_test {

// `feature_form` picks the decoder form. Fails the calling test (and returns
// an empty path) when the script cannot run.
HiddenMarkovModel::Result numpy_viterbi(const HiddenMarkovModel& hmm, const std::vector<std::vector<double>>& densities,
                                        bool feature_form);

}  // namespace pulsewright_test
