#include "DecodedAudio.h"

#include <cstring>

namespace amberlode {

namespace {

template <class T>
void freeVector(napi_env, void*, void* hint) {
  delete static_cast<std::vector<T>*>(hint);
}

// Hands the vector's own memory to JavaScript, so an hour of audio is
// neither copied nor held twice. A vector whose reservation overshot (a
// header that overstated the length) is copied instead, so the slack is not
// kept alive with the result; so is every vector on hosts that refuse
// memory from outside their heap.
template <class T>
Napi::ArrayBuffer handOver(Napi::Env env, std::vector<T> values, size_t count) {
  const size_t bytes = count * sizeof(T);
  const bool tight = values.capacity() - count <= count / 8;
  if (count > 0 && tight) {
    auto* owned = new std::vector<T>(std::move(values));
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned->data(), bytes, freeVector<T>, owned, &value) == napi_ok) {
      return Napi::ArrayBuffer(env, value);
    }
    values = std::move(*owned);
    delete owned;
  }
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, bytes);
  if (count > 0) std::memcpy(buffer.Data(), values.data(), bytes);
  return buffer;
}

template <class Decoder>
Napi::Array takeChannels(Napi::Env env, Decoder& decoded) {
  const int channels = decoded.getChannels();
  const auto samples = static_cast<size_t>(decoded.getSamplesPerChannel());
  Napi::Array data = Napi::Array::New(env, static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    data.Set(static_cast<uint32_t>(c), handOver(env, decoded.takeChannel(c), samples));
  }
  return data;
}

}  // namespace

Napi::ArrayBuffer takeByteBuffer(Napi::Env env, std::vector<uint8_t> bytes) {
  const size_t count = bytes.size();
  return handOver(env, std::move(bytes), count);
}

Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded) { return takeChannels(env, decoded); }

Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded) { return takeChannels(env, decoded); }

}  // namespace amberlode
