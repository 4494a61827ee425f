#pragma once
// Sparse state transitions of the hidden-Markov-model trackers, stored by
// destination state so that the Viterbi recursion reads every candidate
// predecessor of a state as one contiguous run.
#include <cstdint>
#include <tuple>
#include <vector>

// A sparse matrix in compressed-sparse-row form.
struct CSRMatrix {
  std::vector<double> values;            // entries row by row, columns ascending within a row
  std::vector<uint32_t> column_indices;  // the column of each entry
  std::vector<uint32_t> row_pointers;    // num_rows + 1 elements; row r is [row_pointers[r], row_pointers[r + 1])
  uint32_t num_rows = 0;
  uint32_t num_cols = 0;  // stored as given, never checked
};

// Compresses (row, column, value) triples. Entries with the same row and
// column stay separate. Throws std::invalid_argument "Input vectors must have
// same size" when the three lists differ in length, and when a row is not
// below `num_rows`.
CSRMatrix create_csr_matrix(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& cols,
                            const std::vector<double>& values, uint32_t num_rows, uint32_t num_cols);

// Transitions as plain (destination, source, probability) lists, the form the
// derived models build before compressing it.
struct TransitionLists {
  std::vector<uint32_t> states;
  std::vector<uint32_t> prev_states;
  std::vector<double> probabilities;

  void add(uint32_t to, uint32_t from, double probability) {
    states.push_back(to);
    prev_states.push_back(from);
    probabilities.push_back(probability);
  }
};

class TransitionModel {
 public:
  // Source states, pointers and probabilities in compressed order.
  using SparseArrays = std::tuple<std::vector<uint32_t>, std::vector<uint32_t>, std::vector<double>>;

  // Copies the compressed arrays and takes the logarithm of every
  // probability. Checks nothing.
  TransitionModel(const std::vector<uint32_t>& prev_states, const std::vector<uint32_t>& pointers,
                  const std::vector<double>& probabilities);
  virtual ~TransitionModel() = default;

  // Compresses transitions given as (destination, source, probability) lists.
  // The outgoing probabilities of every source state from 0 to the largest
  // one must sum to 1 within 1e-10, and every destination must be such a
  // state; otherwise throws std::runtime_error "Not a probability
  // distribution.". Lists of unequal length throw std::invalid_argument
  // "Input vectors must have same size". Empty lists give a model of no
  // states.
  static SparseArrays make_sparse(const std::vector<uint32_t>& states, const std::vector<uint32_t>& prev_states,
                                  const std::vector<double>& probabilities);

  uint32_t num_states() const { return pointers.empty() ? 0 : static_cast<uint32_t>(pointers.size() - 1); }
  std::size_t num_transitions() const { return probabilities.size(); }

  std::vector<uint32_t> prev_states;  // source state of each transition
  std::vector<uint32_t> pointers;     // transitions into s are [pointers[s], pointers[s + 1])
  std::vector<double> probabilities;
  std::vector<double> log_probabilities;  // natural logarithms of `probabilities`

 protected:
  // How a derived model completes itself once its base was built empty.
  void assign(SparseArrays arrays);
  void assign(const TransitionLists& lists) {
    assign(make_sparse(lists.states, lists.prev_states, lists.probabilities));
  }
};
