/*
 * Checks how transition lists become compressed rows and then log probabilities. The make_sparse
 * tests feed unordered triples and compare the sorted sources, row pointers and probabilities, or
 * the text of the exception. The same row layout is checked for the general matrix builder, and
 * the last test builds a model directly from such arrays.
 */
#include "TransitionModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Returns the exception's text so that a test can compare success and failure alike as strings;
// the text is copied before the exception is destroyed.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(MakeSparse, SortsByDestinationThenSource) {
  struct Case {
    std::vector<uint32_t> states, sources;
    std::vector<double> probabilities;
    std::vector<uint32_t> want_sources, want_pointers;
    std::vector<double> want_probabilities;
  };
  // In the second case destination 0 is entered from source 1 with 1.0 and from source 0 with 0.5.
  // Sorting by source gives 0.5, 1.0, and the pointers 0, 2, 3 mark two entries for state 0 and
  // one for state 1. Empty input still yields the single pointer 0.
  const std::vector<Case> cases = {
      {{1, 0}, {0, 1}, {1.0, 1.0}, {1, 0}, {0, 1, 2}, {1.0, 1.0}},
      {{0, 0, 1}, {1, 0, 0}, {1.0, 0.5, 0.5}, {0, 1, 0}, {0, 2, 3}, {0.5, 1.0, 0.5}},
      // Duplicates stay separate entries.
      {{0, 0, 1}, {0, 0, 1}, {0.5, 0.5, 1.0}, {0, 0, 1}, {0, 2, 3}, {0.5, 0.5, 1.0}},
      {{}, {}, {}, {}, {0}, {}},
  };
  for (const auto& c : cases) {
    const auto [sources, pointers, probabilities] = TransitionModel::make_sparse(c.states, c.sources, c.probabilities);
    EXPECT_THAT(sources, ElementsAreArray(c.want_sources));
    EXPECT_THAT(pointers, ElementsAreArray(c.want_pointers));
    EXPECT_THAT(probabilities, ElementsAreArray(c.want_probabilities));
  }
}

TEST(MakeSparse, RejectsWhatIsNotADistribution) {
  struct Case {
    std::vector<uint32_t> states, sources;
    std::vector<double> probabilities;
    std::string message;
  };
  // Probabilities are summed per source, not per destination. The accepted error lies between
  // 1e-11, which passes, and 2e-10, which does not: in the third case source 0 sums to 1 but
  // source 1 is 2e-10 over.
  const std::vector<Case> cases = {
      {{0}, {0}, {0.9999999}, "Not a probability distribution."},
      {{0}, {0}, {1 - 1e-11}, "(no exception)"},
      {{0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 1.0 + 2e-10}, "Not a probability distribution."},
      // State 1 never leaves while state 2 does.
      {{2, 0}, {0, 2}, {1.0, 1.0}, "Not a probability distribution."},
      // A destination with no way out.
      {{1}, {0}, {1.0}, "Not a probability distribution."},
      {{0, 1}, {0}, {1.0}, "Input vectors must have same size"},
      {{0}, {0}, {0.5, 0.5}, "Input vectors must have same size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { TransitionModel::make_sparse(c.states, c.sources, c.probabilities); }), c.message);
  }
}

TEST(CreateCsrMatrix, CountsRowsAndKeepsTrailingEmptyRows) {
  // Row 0 receives columns 3 and 2, stored as 2, 3 with values 4, 2. Rows 1, 3 and 4 are empty and
  // repeat the previous pointer, so five rows need six pointers.
  const CSRMatrix m = create_csr_matrix({2, 0, 2, 0}, {1, 3, 0, 2}, {1.0, 2.0, 3.0, 4.0}, 5, 9);
  EXPECT_THAT(m.row_pointers, ElementsAre(0, 2, 2, 4, 4, 4));
  EXPECT_THAT(m.column_indices, ElementsAre(2, 3, 0, 1));
  EXPECT_THAT(m.values, ElementsAre(4.0, 2.0, 3.0, 1.0));
  EXPECT_EQ(m.num_rows, 5u);
  EXPECT_EQ(m.num_cols, 9u);
  EXPECT_EQ(failure([] { create_csr_matrix({0}, {0, 1}, {1.0}, 1, 2); }), "Input vectors must have same size");
  EXPECT_EQ(failure([] { create_csr_matrix({3}, {0}, {1.0}, 2, 1); }), "Row index out of range");
}

TEST(TransitionModel, TakesTheLogarithmOfEveryProbability) {
  const TransitionModel model({0, 1}, {0, 1, 2}, {0.5, 0.0});
  EXPECT_EQ(model.log_probabilities[0], -0.6931471805599453);
  // A zero probability becomes minus infinity, which no finite score can lose to.
  EXPECT_EQ(model.log_probabilities[1], -INFINITY);
  EXPECT_EQ(model.num_states(), 2u);
  EXPECT_EQ(model.num_transitions(), 2u);
}
