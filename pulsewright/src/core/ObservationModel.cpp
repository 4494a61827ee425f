/*
 * Builds two-column log density rows from event activations and picks the column each state reads;
 * the two agree only when both calls get the same lambda.
 */
#include "ObservationModel.h"

#include <cmath>

std::vector<std::vector<double>> ObservationModel::densities(const std::vector<double>& observations) const {
  std::vector<std::vector<double>> table = log_densities(observations);
  for (auto& row : table) {
    for (double& value : row) value = std::exp(value);
  }
  return table;
}

double density_log(double x) {
  // NaN fails both comparisons below and so ends at this floor, about -36.04.
  static const double floor_log = std::log(kDensityFloor);
  if (x > 1.0) return 0.0;
  if (x > 0.0) return std::log(x);
  return floor_log;
}

std::vector<std::vector<double>> event_log_densities(const std::vector<double>& activations, double lambda) {
  std::vector<std::vector<double>> table;
  table.reserve(activations.size());
  // With lambda 16 and x 0.25 the row is ln(0.75 / 15), about -3.00, and ln(0.25), about -1.39.
  for (double x : activations) table.push_back({density_log((1.0 - x) / (lambda - 1.0)), density_log(x)});
  return table;
}

std::vector<uint32_t> event_pointers(const std::vector<double>& state_positions, double lambda) {
  std::vector<uint32_t> pointers(state_positions.size(), 0);
  for (std::size_t s = 0; s < pointers.size(); ++s) {
    if (1.0 / lambda > state_positions[s]) pointers[s] = 1;
  }
  return pointers;
}
