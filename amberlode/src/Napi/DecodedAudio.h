#pragma once

#include <napi.h>

#include "AudioPacketDecoder.h"
#include "WholeFileDecoder.h"

namespace amberlode {

// The "data" of a decoded result: an Array with one ArrayBuffer of 32-bit
// floats per channel, each exactly samples-per-channel × 4 bytes long, handed
// over without a copy where the host allows it (so an hour of audio is
// neither copied nor held twice). The channels are moved out of the decoder;
// it holds no samples afterwards.
Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded);
Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded);

}  // namespace amberlode
