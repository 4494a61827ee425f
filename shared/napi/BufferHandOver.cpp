/*
 * Moves a vector's content into a JavaScript ArrayBuffer, lending the vector's own memory where
 * possible and copying it otherwise. The float overload wraps the result in a Float32Array.
 */
#include "BufferHandOver.h"

#include <cstring>
#include <memory>

namespace mixloom {

namespace {

template <class T>
void freeVector(napi_env, void*, void* hint) {
  delete static_cast<std::vector<T>*>(hint);
}

}  // namespace

template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T>&& values, size_t count) {
  const size_t bytes = count * sizeof(T);
  if (count > 0 && tightForHandOver(values, count)) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned->data(), bytes, freeVector<T>, owned.get(), &value) == napi_ok) {
      // freeVector now owns the vector; until this success the unique_ptr would have freed it.
      owned.release();
      return Napi::ArrayBuffer(env, value);
    }
    // A runtime may refuse external buffers, so the values return for the copy below.
    values = std::move(*owned);
  }
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, bytes);
  if (count > 0) std::memcpy(buffer.Data(), values.data(), bytes);
  // The swap releases the capacity at once, which clear() would keep.
  std::vector<T>().swap(values);
  return buffer;
}

template Napi::ArrayBuffer handOverArrayBuffer<float>(Napi::Env, std::vector<float>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer<uint8_t>(Napi::Env, std::vector<uint8_t>&&, size_t);

Napi::Float32Array handOverFloat32Array(Napi::Env env, std::vector<float>&& values) {
  const size_t count = values.size();
  Napi::ArrayBuffer buffer = handOverArrayBuffer(env, std::move(values), count);
  return Napi::Float32Array::New(env, count, buffer, 0);
}

}  // namespace mixloom
