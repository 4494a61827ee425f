#pragma once
// An observation model that hands the decoder a fixed table, whatever the
// observations are; the observations only say how many frames there are.
#include <utility>
#include <vector>

#include "ObservationModel.h"

namespace pulsewright_test {

class TableModel : public ObservationModel {
 public:
  TableModel(std::vector<uint32_t> pointers, std::vector<std::vector<double>> table)
      : ObservationModel(pointers), table(std::move(table)) {}
  std::vector<std::vector<double>> log_densities(const std::vector<double>&) const override { return table; }
  std::vector<std::vector<double>> log_densities(const std::vector<std::vector<double>>&) const override {
    return table;
  }
  std::vector<std::vector<double>> table;
};

}  // namespace pulsewright_test
