#include "BufferHandOver.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace mixloom {

namespace {

template <class Vector>
void freeVector(napi_env, void*, void* hint) {
  delete static_cast<Vector*>(hint);
}

}  // namespace

template <class T, class A>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T, A>&& values, size_t count) {
  using Vector = std::vector<T, A>;
  const size_t bytes = count * sizeof(T);
  if (count > 0) {
    // The slack goes by a copy of our own, so that running out of memory
    // here is a std::bad_alloc the caller can report: V8 ends the process
    // when it cannot allocate an ArrayBuffer's memory itself.
    if (!tightForHandOver(values, count)) Vector(values.begin(), values.begin() + count).swap(values);
    auto owned = std::make_unique<Vector>(std::move(values));
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned->data(), bytes, freeVector<Vector>, owned.get(), &value) ==
        napi_ok) {
      owned.release();
      return Napi::ArrayBuffer(env, value);
    }
    values = std::move(*owned);
  }
  // A host that refuses outside memory: V8 allocates and we copy. Whether it
  // could is asked first, since its own failure there is fatal.
  if (bytes > 0) {
    void* probe = std::malloc(bytes);
    if (probe == nullptr) throw std::bad_alloc();
    std::free(probe);
  }
  void* data = nullptr;
  napi_value value = nullptr;
  if (napi_create_arraybuffer(env, bytes, &data, &value) != napi_ok) throw Napi::Error::New(env);
  if (count > 0) std::memcpy(data, values.data(), bytes);
  Vector().swap(values);
  return Napi::ArrayBuffer(env, value);
}

template <class A>
Napi::Float32Array handOverFloat32Array(Napi::Env env, std::vector<float, A>&& values) {
  const size_t count = values.size();
  Napi::ArrayBuffer buffer = handOverArrayBuffer(env, std::move(values), count);
  return Napi::Float32Array::New(env, count, buffer, 0);
}

template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, std::vector<float>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, std::vector<uint8_t>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, UnfilledVector<float>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer(Napi::Env, UnfilledVector<uint8_t>&&, size_t);
template Napi::Float32Array handOverFloat32Array(Napi::Env, std::vector<float>&&);
template Napi::Float32Array handOverFloat32Array(Napi::Env, UnfilledVector<float>&&);

}  // namespace mixloom
