#include "BufferHandOver.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace mixloom {

namespace {

template <class T>
void freeVector(napi_env, void*, void* hint) {
  delete static_cast<std::vector<T>*>(hint);
}

void freeBlock(napi_env, void* data, void*) { freeResultBlock(data); }

// A host that refuses outside memory: V8 allocates and we copy. Whether it
// could is asked first, since its own failure there is fatal.
Napi::ArrayBuffer copiedArrayBuffer(Napi::Env env, const void* values, size_t bytes) {
  if (bytes > 0) {
    void* probe = std::malloc(bytes);
    if (probe == nullptr) throw std::bad_alloc();
    std::free(probe);
  }
  void* data = nullptr;
  napi_value value = nullptr;
  if (napi_create_arraybuffer(env, bytes, &data, &value) != napi_ok) throw Napi::Error::New(env);
  if (bytes > 0) std::memcpy(data, values, bytes);
  return Napi::ArrayBuffer(env, value);
}

}  // namespace

template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, std::vector<T>&& values, size_t count) {
  const size_t bytes = count * sizeof(T);
  if (count > 0) {
    // The slack goes by a copy of our own, so that running out of memory
    // here is a std::bad_alloc the caller can report: V8 ends the process
    // when it cannot allocate an ArrayBuffer's memory itself.
    if (!tightForHandOver(values, count)) std::vector<T>(values.begin(), values.begin() + count).swap(values);
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned->data(), bytes, freeVector<T>, owned.get(), &value) == napi_ok) {
      owned.release();
      return Napi::ArrayBuffer(env, value);
    }
    values = std::move(*owned);
  }
  Napi::ArrayBuffer copy = copiedArrayBuffer(env, values.data(), bytes);
  std::vector<T>().swap(values);
  return copy;
}

template <class T>
Napi::ArrayBuffer handOverArrayBuffer(Napi::Env env, UnfilledBuffer<T>&& values, size_t count) {
  const size_t bytes = count * sizeof(T);
  UnfilledBuffer<T> owned(std::move(values));
  // Past its size the buffer holds memory nothing wrote.
  if (count > owned.size()) throw std::length_error("hand-over longer than the buffer");
  if (count > 0) {
    // The slack is cut off in place (a large block's mapping is shortened,
    // nothing copied), so that it is not kept alive with the result.
    owned.resize(count);
    if (!tightForHandOver(owned, count)) owned.shrink_to_fit();
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned.data(), bytes, freeBlock, nullptr, &value) == napi_ok) {
      owned.release();
      return Napi::ArrayBuffer(env, value);
    }
  }
  return copiedArrayBuffer(env, owned.data(), bytes);
}

template Napi::ArrayBuffer handOverArrayBuffer<float>(Napi::Env, std::vector<float>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer<uint8_t>(Napi::Env, std::vector<uint8_t>&&, size_t);
template Napi::ArrayBuffer handOverArrayBuffer<float>(Napi::Env, UnfilledBuffer<float>&&, size_t);

}  // namespace mixloom
