#pragma once
// Whether this machine runs the loops built for wider vectors (AVX2). Those
// loops are built twice, for the plain x86-64 target and for AVX2, from one
// body, with multiplies and adds kept apart (no fused form), so that both
// copies give the same values; this chooses between them at run time.
namespace WideVectors {

inline const bool available = __builtin_cpu_supports("avx2");

}  // namespace WideVectors
