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
// Memory refused while cutting or copying is a std::bad_alloc.
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "HandOverTrim.h"

namespace mixloom {

// The first `count` elements of `values` (count <= values.size()).
template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T>&& values, size_t count);

template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T>&& values) {
  const size_t count = values.size();
  return handOverArrayBuffer(env, std::move(values), count);
}

// The same for a buffer whose growth writes nothing: its block becomes the
// ArrayBuffer's, cut to `count` first where the rule above would copy.
template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, UnfilledBuffer<T>&& values, size_t count);

// A Float32Array over the whole vector or unfilled buffer, which is moved in.
template <class Values>
Napi::Float32Array handOverFloat32Array(Napi::Env env, Values&& values) {
  static_assert(!std::is_lvalue_reference_v<Values>, "the values are moved in: pass std::move(values)");
  const size_t count = values.size();
  Napi::ArrayBuffer buffer = handOverArrayBuffer(env, std::move(values), count);
  return Napi::Float32Array::New(env, count, buffer, 0);
}

extern template Napi::ArrayBuffer handOverArrayBuffer<float>(Napi::Env, std::vector<float>&&, size_t);
extern template Napi::ArrayBuffer handOverArrayBuffer<uint8_t>(Napi::Env, std::vector<uint8_t>&&, size_t);
extern template Napi::ArrayBuffer handOverArrayBuffer<float>(Napi::Env, UnfilledBuffer<float>&&, size_t);

}  // namespace mixloom
