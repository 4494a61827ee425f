#pragma once
// Observation models turn an observation sequence into a table of log
// densities: one row per frame, one column per kind of density. State s at
// frame t has the density in row t, column `pointers[s]`.
#include <cstdint>
#include <vector>

class ObservationModel {
 public:
  explicit ObservationModel(const std::vector<uint32_t>& pointers) : pointers(pointers) {}
  virtual ~ObservationModel() = default;

  // One value per frame (beat and bar activations).
  virtual std::vector<std::vector<double>> log_densities(const std::vector<double>& observations) const = 0;
  // One feature vector per frame (beat and downbeat activations).
  virtual std::vector<std::vector<double>> log_densities(
      const std::vector<std::vector<double>>& observations) const = 0;

  // The exponentials of `log_densities` of the same observations.
  std::vector<std::vector<double>> densities(const std::vector<double>& observations) const;

  std::vector<uint32_t> pointers;  // density column of each state
};

// The smallest argument an observation density's logarithm is given, 2^-52:
// a saturated activation (exactly 0 or 1) then costs a finite penalty instead
// of ruling out every state that uses that column.
constexpr double kDensityFloor = 2.220446049250313e-16;

// ln(x) with x kept inside (0, 1]: zero, negative and NaN arguments count as
// kDensityFloor and arguments above 1 as 1. Every x in (0, 1] is unchanged.
double density_log(double x);

// For activations x that give the probability of an event spread over the
// first 1 / lambda of a period: rows [ln((1 - x) / (lambda - 1)), ln(x)],
// column 0 for the other states and column 1 for those of the event, each
// logarithm's argument kept inside (0, 1] as density_log does.
std::vector<std::vector<double>> event_log_densities(const std::vector<double>& activations, double lambda);

// The density columns of such a model: 1 for the states whose position lies
// strictly below 1 / lambda (the event), 0 for all others.
std::vector<uint32_t> event_pointers(const std::vector<double>& state_positions, double lambda);
