#include "DecodedAudio.h"

#include <cstring>

namespace amberlode {

Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded) {
  const int channels = decoded.getChannels();
  const auto samples = static_cast<size_t>(decoded.getSamplesPerChannel());
  Napi::Array data = Napi::Array::New(env, static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    const std::vector<float> channel = decoded.takeChannel(c);
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, samples * sizeof(float));
    if (samples > 0) std::memcpy(buffer.Data(), channel.data(), samples * sizeof(float));
    data.Set(static_cast<uint32_t>(c), buffer);
  }
  return data;
}

}  // namespace amberlode
