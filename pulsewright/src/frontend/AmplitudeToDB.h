#pragma once
// Decibel scaling of power or amplitude spectrograms.
#include <optional>
#include <string>

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

// multiplier * log10(max(x, amin)) - multiplier * db_multiplier, computed in
// double; with `top_db`, limited to top_db below the maximum of the whole
// tensor. Same shape and element type as `x`.
at::Tensor amplitude_to_db(at::Tensor x, double multiplier, double amin, double db_multiplier,
                           std::optional<double> top_db);

class AmplitudeToDBImpl : public torch::nn::Module {
 public:
  // `stype` exactly "power" selects the factor 10, any other text 20.
  // Throws std::invalid_argument "top_db must be positive value" when top_db
  // is present and below 0.
  AmplitudeToDBImpl(const std::string& stype, std::optional<double> top_db);
  ~AmplitudeToDBImpl() override;

  at::Tensor forward(at::Tensor x);

  std::string stype;
  std::optional<double> top_db;
  double multiplier;
  double amin;
  double ref_value;
  double db_multiplier;
};
