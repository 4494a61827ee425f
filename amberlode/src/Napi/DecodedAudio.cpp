/*
 * Moves decoded channels out of a decoder into a JavaScript array, one template serving both
 * decoder types.
 */
#include "DecodedAudio.h"

#include <new>
#include <stdexcept>

#include "BufferHandOver.h"
#include "Messages.h"

namespace amberlode {

namespace {

// Needs only getChannels, getSamplesPerChannel and takeChannel of the decoder. Both counts are
// read before the first channel is moved out, as taking channels empties the decoder.
template <class Decoder>
Napi::Array takeChannels(Napi::Env env, Decoder& decoded) {
  const int channels = decoded.getChannels();
  const auto samples = static_cast<size_t>(decoded.getSamplesPerChannel());
  Napi::Array data = Napi::Array::New(env, static_cast<size_t>(channels));
  try {
    for (int c = 0; c < channels; ++c) {
      data.Set(static_cast<uint32_t>(c), mixloom::handOverArrayBuffer(env, decoded.takeChannel(c), samples));
    }
  } catch (const std::bad_alloc& error) {
    // Rethrown with a text of its own, so the caller learns that memory ran out during the
    // handover and not while decoding.
    throw std::runtime_error(texts::handOverOutOfMemory(error.what()));
  }
  return data;
}

}  // namespace

Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded) { return takeChannels(env, decoded); }

Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded) { return takeChannels(env, decoded); }

}  // namespace amberlode
