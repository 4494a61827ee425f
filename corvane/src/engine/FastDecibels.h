#pragma once
// Decibel conversions for the per-sample paths of the limiter and the track
// compressors: 20 log10 x and 10^(dB / 20) computed with a few multiplies
// and adds (a range reduction on the float's exponent and short series)
// instead of the library's log10 and pow. Inline and branch-free so that
// loops over them vectorise. Within 1e-5 dB of the exact log (the library's
// own float log10 is off by up to 9e-6 dB) and 1e-6 (relative) of the exact
// power from -100 to 100 dB; tested against both.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace FastDecibels {

// 20 log10 x for x of at least 1e-5 (-100 dB); below, the callers' floor.
[[gnu::always_inline]] inline float magnitudeToDecibels(float x) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // x = m * 2^e with m in [sqrt(1/2), sqrt(2)).
  const std::uint32_t shifted = bits + (0x3f800000u - 0x3f3504f3u);
  const int e = static_cast<int>(shifted >> 23) - 127;
  const std::uint32_t mantissaBits = (shifted & 0x007fffffu) + 0x3f3504f3u;
  float m;
  std::memcpy(&m, &mantissaBits, sizeof m);
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.1716.
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float series = s * (2.0f + s2 * (0.6666666667f + s2 * (0.4f + s2 * 0.2857142857f)));
  constexpr float decibelsPerNeper = 8.685889638065035f;  // 20 / ln 10
  constexpr float decibelsPerOctave = 6.020599913279624f;  // 20 log10 2
  return static_cast<float>(e) * decibelsPerOctave + series * decibelsPerNeper;
}

// 10^(dB / 20) for dB in -100 .. 100; outside, the result stays a float
// (2^-126 at the very least, 2^127 at the most) instead of meaning anything.
[[gnu::always_inline]] inline float decibelsToGain(float decibels) noexcept {
  constexpr float octavesPerDecibel = 0.16609640474436813f;  // log2(10) / 20
  const float t = std::min(std::max(decibels * octavesPerDecibel, -126.0f), 127.0f);
  // t = n + f with n whole and f in [-0.5, 0.5]; 2^f = e^(f ln 2).
  const float rounded = t + 12582912.0f - 12582912.0f;  // round to nearest
  const int n = static_cast<int>(rounded);
  const float r = (t - rounded) * 0.6931471805599453f;
  const float p =
      1.0f + r * (1.0f + r * (0.5f + r * (0.1666666667f + r * (0.04166666667f + r * (0.008333333333f + r * 0.001388888889f)))));
  const std::uint32_t scaleBits = static_cast<std::uint32_t>(n + 127) << 23;
  float scale;
  std::memcpy(&scale, &scaleBits, sizeof scale);
  return p * scale;
}

}  // namespace FastDecibels
