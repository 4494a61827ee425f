#pragma once
// Approximate equality of two floating-point numbers as the engine compares
// parameter values, targets and display scales: infinities must be exactly
// equal; otherwise the difference may be at most the smallest normal number,
// or at most epsilon times the larger of the two magnitudes.
//
// JUCE 7's own approximatelyEqual scales by the larger signed value (so no two
// different negative numbers are ever equal), compares with the smallest
// normal number strictly and never finds an infinity equal to itself.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace mixloom {

template <typename Real>
bool approximatelyEqual(Real a, Real b) noexcept {
  static_assert(std::is_floating_point_v<Real>);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  const Real difference = std::abs(a - b);
  return difference <= std::numeric_limits<Real>::min() ||
         difference <= std::numeric_limits<Real>::epsilon() * std::max(std::abs(a), std::abs(b));
}

}  // namespace mixloom
