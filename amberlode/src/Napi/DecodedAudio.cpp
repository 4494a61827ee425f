#include "DecodedAudio.h"

#include <cstring>

namespace amberlode {

namespace {

void freeChannel(napi_env, void*, void* hint) { delete static_cast<std::vector<float>*>(hint); }

// Hands the channel's own memory to JavaScript, so an hour of audio is
// neither copied nor held twice. A channel whose reservation overshot (a
// header that overstated the length) is copied instead, so the slack is not
// kept alive with the result; so is every channel on hosts that refuse
// memory from outside their heap.
Napi::ArrayBuffer channelBuffer(Napi::Env env, std::vector<float> channel, size_t samples) {
  const size_t bytes = samples * sizeof(float);
  const bool tight = channel.capacity() - samples <= samples / 8;
  if (samples > 0 && tight) {
    auto* owned = new std::vector<float>(std::move(channel));
    napi_value value = nullptr;
    if (napi_create_external_arraybuffer(env, owned->data(), bytes, freeChannel, owned, &value) == napi_ok) {
      return Napi::ArrayBuffer(env, value);
    }
    channel = std::move(*owned);
    delete owned;
  }
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, bytes);
  if (samples > 0) std::memcpy(buffer.Data(), channel.data(), bytes);
  return buffer;
}

template <class Decoder>
Napi::Array takeChannels(Napi::Env env, Decoder& decoded) {
  const int channels = decoded.getChannels();
  const auto samples = static_cast<size_t>(decoded.getSamplesPerChannel());
  Napi::Array data = Napi::Array::New(env, static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    data.Set(static_cast<uint32_t>(c), channelBuffer(env, decoded.takeChannel(c), samples));
  }
  return data;
}

}  // namespace

Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded) { return takeChannels(env, decoded); }

Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded) { return takeChannels(env, decoded); }

}  // namespace amberlode
