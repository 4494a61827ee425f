#pragma once
// Whether this machine runs the loops built for wider vectors (AVX2). Those
// loops are built twice, for the plain x86-64 target and for AVX2, from one
// body, with multiplies and adds kept apart (no fused form), so that both
// copies give the same values; this chooses between them at run time.
namespace WideVectors {

// Set during static initialisation, possibly before the compiler's own CPU
// probe has run, so the probe is asked to run first.
inline const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

}  // namespace WideVectors
