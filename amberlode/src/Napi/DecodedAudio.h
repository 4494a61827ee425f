#pragma once

#include <napi.h>

#include "../core/AudioPacketDecoder.h"
#include "../core/WholeFileDecoder.h"

namespace amberlode {

// The "data" of a decoded result: an Array with one ArrayBuffer of 32-bit
// floats per channel, each exactly samples-per-channel × 4 bytes long. The
// channels are moved out of the decoder; it holds no samples afterwards.
Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded);
Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded);

}  // namespace amberlode
