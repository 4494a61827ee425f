#pragma once
// A two-channel peak level follower with the framework's ballistics rules
// (dsp::BallisticsFilter in peak mode: level = |x|, state = level + c x
// (state - level), c the attack coefficient while the level rises above the
// state, else the release one; a coefficient is 0 below 0.001 ms, else
// exp(-2 pi 1000 / (rate x ms)) computed in double). Its own, inline, so that
// the compressor's per-sample loop and the skip of a transparent compressor
// run without a call per sample.
//
// Threads: the owner's processing thread.
#include <array>
#include <cmath>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename SampleType>
class PeakFollower {
 public:
  void prepare(double sampleRate) noexcept {
    exponentFactor = -2.0 * 3.141592653589793 * 1000.0 / sampleRate;
    setAttackTime(attackTime);
    setReleaseTime(releaseTime);
    reset();
  }

  void setAttackTime(SampleType milliseconds) noexcept {
    attackTime = milliseconds;
    attackCoefficient = coefficientFor(milliseconds);
  }
  void setReleaseTime(SampleType milliseconds) noexcept {
    releaseTime = milliseconds;
    releaseCoefficient = coefficientFor(milliseconds);
  }

  void reset() noexcept { state = {}; }

  // `channel` is 0 or 1.
  SampleType processSample(int channel, SampleType x) noexcept {
    SampleType& y = state[static_cast<size_t>(channel)];
    y = step(y, std::abs(x));
    return y;
  }

  // processSample over n samples of both channels, the two side by side so
  // that their steps overlap; each output into `out0` and `out1`.
  void run(const SampleType* x0, const SampleType* x1, int n, SampleType* out0, SampleType* out1) noexcept {
    SampleType y0 = state[0], y1 = state[1];
    for (int i = 0; i < n; ++i) {
      y0 = step(y0, std::abs(x0[i]));
      y1 = step(y1, std::abs(x1[i]));
      out0[i] = y0;
      out1[i] = y1;
    }
    state = {y0, y1};
  }

  // The same without the outputs.
  void advance(const SampleType* x0, const SampleType* x1, int n) noexcept {
    SampleType y0 = state[0], y1 = state[1];
    for (int i = 0; i < n; ++i) {
      y0 = step(y0, std::abs(x0[i]));
      y1 = step(y1, std::abs(x1[i]));
    }
    state = {y0, y1};
  }

  // advance of `a` and of `b` over the same two channels, their four steps
  // side by side in the lanes of one vector: the same operations per lane as
  // step, so the same values.
  static void advanceBoth(PeakFollower& a, PeakFollower& b, const SampleType* x0, const SampleType* x1,
                          int n) noexcept {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<SampleType, float>) {
      __m128 y = _mm_setr_ps(a.state[0], a.state[1], b.state[0], b.state[1]);
      const __m128 attack = _mm_setr_ps(a.attackCoefficient, a.attackCoefficient, b.attackCoefficient,
                                        b.attackCoefficient);
      const __m128 release = _mm_setr_ps(a.releaseCoefficient, a.releaseCoefficient, b.releaseCoefficient,
                                         b.releaseCoefficient);
      const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
      for (int i = 0; i < n; ++i) {
        const __m128 pair = _mm_setr_ps(x0[i], x1[i], x0[i], x1[i]);
        const __m128 level = _mm_and_ps(pair, magnitude);
        const __m128 rising = _mm_cmpgt_ps(level, y);
        const __m128 c = _mm_or_ps(_mm_and_ps(rising, attack), _mm_andnot_ps(rising, release));
        y = _mm_add_ps(level, _mm_mul_ps(c, _mm_sub_ps(y, level)));
      }
      alignas(16) float out[4];
      _mm_store_ps(out, y);
      a.state = {out[0], out[1]};
      b.state = {out[2], out[3]};
      return;
    }
#endif
    SampleType a0 = a.state[0], a1 = a.state[1], b0 = b.state[0], b1 = b.state[1];
    for (int i = 0; i < n; ++i) {
      const SampleType level0 = std::abs(x0[i]), level1 = std::abs(x1[i]);
      a0 = a.step(a0, level0);
      a1 = a.step(a1, level1);
      b0 = b.step(b0, level0);
      b1 = b.step(b1, level1);
    }
    a.state = {a0, a1};
    b.state = {b0, b1};
  }

  SampleType getState(int channel) const noexcept { return state[static_cast<size_t>(channel)]; }

  // processSample of the three followers the look-ahead limiter runs, over n
  // levels of each channel: `a` on channel 0 and `b` on channel 1 give the
  // envelopes, and `link` on channel 0 follows the larger of the two. One
  // loop, so that the three chains of steps overlap; the same operations as
  // processSample, so the same values.
  static void runLinked(PeakFollower& a, PeakFollower& b, PeakFollower& link, const SampleType* levels0,
                        const SampleType* levels1, int n, SampleType* envelopes0, SampleType* envelopes1,
                        SampleType* linked) noexcept {
    SampleType y0 = a.state[0], y1 = b.state[1], l = link.state[0];
    for (int i = 0; i < n; ++i) {
      y0 = a.step(y0, std::abs(levels0[i]));
      y1 = b.step(y1, std::abs(levels1[i]));
      l = link.step(l, std::abs(std::max(y0, y1)));
      envelopes0[i] = y0;
      envelopes1[i] = y1;
      linked[i] = l;
    }
    a.state[0] = y0;
    b.state[1] = y1;
    link.state[0] = l;
  }

 private:
  SampleType step(SampleType y, SampleType level) const noexcept {
    // The coefficient is picked by a mask, not a branch: on noise, whether
    // the level rises above the state is a coin toss at every sample.
    using Bits = std::conditional_t<sizeof(SampleType) == 4, std::uint32_t, std::uint64_t>;
    Bits attack, release;
    std::memcpy(&attack, &attackCoefficient, sizeof attack);
    std::memcpy(&release, &releaseCoefficient, sizeof release);
    const Bits mask = Bits{0} - static_cast<Bits>(level > y);
    const Bits chosen = (attack & mask) | (release & ~mask);
    SampleType c;
    std::memcpy(&c, &chosen, sizeof c);
    return level + c * (y - level);
  }

  SampleType coefficientFor(SampleType milliseconds) const noexcept {
    return milliseconds < static_cast<SampleType>(1.0e-3)
               ? static_cast<SampleType>(0)
               : static_cast<SampleType>(std::exp(exponentFactor / milliseconds));
  }

  double exponentFactor = -0.142;
  SampleType attackTime = 1, releaseTime = 100;
  SampleType attackCoefficient = 0, releaseCoefficient = 0;
  std::array<SampleType, 2> state{};
};
