/*
 * Converts spectrogram values to decibels: the constructor fixes the factor, floor and reference,
 * and each forward hands them to the free function, which casts its double result back to the
 * input's type.
 */
#include "AmplitudeToDB.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>

at::Tensor amplitude_to_db(at::Tensor x, double multiplier, double amin, double db_multiplier,
                           std::optional<double> top_db) {
  const c10::ScalarType input_type = x.scalar_type();
  x = x.to(at::kDouble);
  // The floor keeps log10 away from zero: with amin 1e-10 and factor 10, a zero bin gives -100
  // before the reference term instead of minus infinity.
  x = at::maximum(x, at::full({1}, amin, x.options()));
  at::Tensor x_db = multiplier * at::log10(x) - multiplier * db_multiplier;
  if (top_db) {
    const double maximum = x_db.max().item<double>();
    x_db = at::maximum(x_db, at::full({1}, maximum - *top_db, x_db.options()));
  }
  return x_db.to(input_type);
}

AmplitudeToDBImpl::AmplitudeToDBImpl(const std::string& stype, std::optional<double> top_db)
    : stype(stype),
      top_db(top_db),
      multiplier(stype == "power" ? 10.0 : 20.0),
      amin(1e-10),
      ref_value(1.0),
      db_multiplier(std::log10(std::max(amin, ref_value))) {
  if (top_db && *top_db < 0.0) throw std::invalid_argument("top_db must be positive value");
}

AmplitudeToDBImpl::~AmplitudeToDBImpl() = default;

at::Tensor AmplitudeToDBImpl::forward(at::Tensor x) {
  return amplitude_to_db(std::move(x), multiplier, amin, db_multiplier, top_db);
}
