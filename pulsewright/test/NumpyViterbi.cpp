/*
 * Lets an outside NumPy decoder solve the same problem as the C++ one. The model's arrays and the
 * densities go to a temporary folder as raw binary files, a Python script is run on that folder,
 * and its path and log probability are read back from there. The inputs must be closed before the
 * script starts, and the folder object must live until the results are read.
 */
#include "NumpyViterbi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempFolder.h"

namespace pulsewright_test {
namespace {

// Writes the bare bytes with no header or length, so the reader has to know each element type.
template <typename T>
void write_array(const std::filesystem::path& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

}  // namespace

HiddenMarkovModel::Result numpy_viterbi(const HiddenMarkovModel& hmm, const std::vector<std::vector<double>>& densities,
                                        bool feature_form) {
  const mixloom_test::TempFolder folder("pulsewright-numpy");
  const std::filesystem::path dir(folder.path());
  const TransitionModel& tm = *hmm.transition_model;
  write_array(dir / "prev_states", tm.prev_states);
  write_array(dir / "pointers", tm.pointers);
  write_array(dir / "columns", hmm.observation_model->pointers);
  write_array(dir / "log_probabilities", tm.log_probabilities);
  std::vector<double> log_initial;
  // A state with initial probability 0 becomes minus infinity.
  for (double p : hmm.initial_distribution) log_initial.push_back(std::log(p));
  write_array(dir / "log_initial", log_initial);
  std::vector<double> flat;
  // Rows are joined end to end and the shape takes its width from the first, so all rows need the
  // same length.
  for (const auto& row : densities) flat.insert(flat.end(), row.begin(), row.end());
  write_array(dir / "densities", flat);
  std::ofstream(dir / "shape.txt") << densities.size() << ' ' << (densities.empty() ? 0 : densities[0].size());

  const std::string command = std::string(PULSEWRIGHT_PYTHON) + " " + PULSEWRIGHT_VITERBI_REFERENCE + " " +
                              dir.string() + (feature_form ? " feature" : " activation");
  HiddenMarkovModel::Result result;
  // Blocks until the script ends, so its output files are complete when read.
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the NumPy reference failed: " << command;
  } else {
    std::ifstream in(dir / "path", std::ios::binary);
    uint32_t state;
    while (in.read(reinterpret_cast<char*>(&state), sizeof state)) result.first.push_back(state);
    std::ifstream(dir / "log_probability.txt") >> result.second;
  }
  return result;
}

}  // namespace pulsewright_test
