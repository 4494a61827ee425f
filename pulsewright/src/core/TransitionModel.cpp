/*
 * Compresses transition triples into runs grouped by destination and keeps the logarithm of each
 * probability beside it. make_sparse validates the outgoing sums per source, then hands the lists
 * to create_csr_matrix with destinations as rows and sources as columns. A derived model passes
 * that result to assign, which replaces all four arrays together so that they stay index-aligned.
 */
#include "TransitionModel.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

CSRMatrix create_csr_matrix(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& cols,
                            const std::vector<double>& values, uint32_t num_rows, uint32_t num_cols) {
  if (rows.size() != cols.size() || rows.size() != values.size()) {
    throw std::invalid_argument("Input vectors must have same size");
  }
  // This must precede the counting below, which uses row + 1 as an index into row_pointers.
  for (uint32_t row : rows) {
    if (row >= num_rows) throw std::invalid_argument("Row index out of range");
  }

  // Sorting positions instead of the triples lets one permutation reorder values and columns
  // alike. std::sort is not stable, so entries equal in row and column may come out in either
  // order.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return rows[a] != rows[b] ? rows[a] < rows[b] : cols[a] < cols[b]; });

  CSRMatrix matrix;
  matrix.num_rows = num_rows;
  matrix.num_cols = num_cols;
  matrix.row_pointers.assign(static_cast<std::size_t>(num_rows) + 1, 0);
  // Counts go one slot late so that the running sum turns them into start offsets: rows 0, 0, 2 of
  // 3 give 0, 2, 0, 1 and then 0, 2, 2, 3, where row 1 is the empty run [2, 2).
  for (uint32_t row : rows) ++matrix.row_pointers[static_cast<std::size_t>(row) + 1];
  for (std::size_t r = 1; r <= num_rows; ++r) matrix.row_pointers[r] += matrix.row_pointers[r - 1];
  matrix.values.reserve(order.size());
  matrix.column_indices.reserve(order.size());
  for (std::size_t i : order) {
    matrix.values.push_back(values[i]);
    matrix.column_indices.push_back(cols[i]);
  }
  return matrix;
}

TransitionModel::TransitionModel(const std::vector<uint32_t>& prev_states, const std::vector<uint32_t>& pointers,
                                 const std::vector<double>& probabilities)
    : prev_states(prev_states), pointers(pointers), probabilities(probabilities) {
  log_probabilities.reserve(probabilities.size());
  // A probability of 0 becomes minus infinity, which rules the transition out in sums of
  // logarithms.
  for (double p : probabilities) log_probabilities.push_back(std::log(p));
}

TransitionModel::SparseArrays TransitionModel::make_sparse(const std::vector<uint32_t>& states,
                                                           const std::vector<uint32_t>& prev_states,
                                                           const std::vector<double>& probabilities) {
  if (states.size() != prev_states.size() || states.size() != probabilities.size()) {
    throw std::invalid_argument("Input vectors must have same size");
  }
  // The single pointer 0 makes num_states 0, and returning here keeps max_element from being
  // dereferenced on an empty list.
  if (states.empty()) return {{}, {0}, {}};

  const uint32_t max_source = *std::max_element(prev_states.begin(), prev_states.end());
  const uint32_t max_destination = *std::max_element(states.begin(), states.end());
  std::vector<double> sums(static_cast<std::size_t>(max_source) + 1, 0.0);
  for (std::size_t i = 0; i < prev_states.size(); ++i) sums[prev_states[i]] += probabilities[i];
  for (double sum : sums) {
    // The negated test also rejects a NaN sum. A source number that is skipped has sum 0 and fails
    // too.
    if (!(std::fabs(sum - 1.0) <= 1e-10)) throw std::runtime_error("Not a probability distribution.");
  }
  // A destination beyond the largest source would have no way out.
  if (max_destination > max_source) throw std::runtime_error("Not a probability distribution.");

  // The row count comes from the largest source, so a state that nothing enters still gets its own
  // empty run.
  CSRMatrix matrix = create_csr_matrix(states, prev_states, probabilities, max_source + 1, max_destination + 1);
  return {std::move(matrix.column_indices), std::move(matrix.row_pointers), std::move(matrix.values)};
}

void TransitionModel::assign(SparseArrays arrays) {
  // The tuple order is that of make_sparse: sources, pointers, probabilities.
  prev_states = std::move(std::get<0>(arrays));
  pointers = std::move(std::get<1>(arrays));
  probabilities = std::move(std::get<2>(arrays));
  log_probabilities.clear();
  log_probabilities.reserve(probabilities.size());
  for (double p : probabilities) log_probabilities.push_back(std::log(p));
}
