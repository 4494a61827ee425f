#pragma once

#include <napi.h>

#include <cstdint>
#include <vector>

#include "AudioPacketDecoder.h"
#include "WholeFileDecoder.h"

namespace amberlode {

// The "data" of a decoded result: an Array with one ArrayBuffer of 32-bit
// floats per channel, each exactly samples-per-channel × 4 bytes long. The
// channels are moved out of the decoder; it holds no samples afterwards.
Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded);
Napi::Array takeChannelBuffers(Napi::Env env, AudioPacketDecoder& decoded);

// An ArrayBuffer over bytes built on a worker, handed over without a copy
// where the host allows it.
Napi::ArrayBuffer takeByteBuffer(Napi::Env env, std::vector<uint8_t> bytes);

}  // namespace amberlode
