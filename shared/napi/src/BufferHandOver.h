#pragma once
// Results built on a worker reach JavaScript without a copy on the
// JavaScript thread: the vector's own memory becomes the ArrayBuffer's and
// is freed when JavaScript collects it. Two cases copy instead: a vector
// whose reservation overshot its content by more than an eighth (a header
// that overstated a length), so that the slack is not kept alive with the
// result, and every vector on hosts that refuse memory from outside their
// heap.
//
// Threads: the JavaScript thread. The vector is moved in; it is empty after.
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HandOverTrim.h"

namespace mixloom {

// The first `count` elements of `values` (count <= values.size()).
template <class T, class A>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T, A>&& values, size_t count);

template <class T, class A>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T, A>&& values) {
  const size_t count = values.size();
  return handOverArrayBuffer(env, std::move(values), count);
}

// A Float32Array over the whole vector.
template <class A>
Napi::Float32Array handOverFloat32Array(Napi::Env env, std::vector<float, A>&& values);

extern template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, std::vector<float>&&, size_t);
extern template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, std::vector<uint8_t>&&, size_t);
extern template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, UnfilledVector<float>&&, size_t);
extern template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, UnfilledVector<uint8_t>&&, size_t);
extern template Napi::Float32Array handOverFloat32Array(Napi::Env, std::vector<float>&&);
extern template Napi::Float32Array handOverFloat32Array(Napi::Env, UnfilledVector<float>&&);

}  // namespace mixloom
