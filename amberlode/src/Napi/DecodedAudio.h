#pragma once

#include <napi.h>

#include "../core/WholeFileDecoder.h"

namespace amberlode {

// The "data" of a decoded result: an Array with one ArrayBuffer of 32-bit
// floats per channel. Each channel is moved out of the decoder and freed as
// soon as it is copied, so the samples are held at most once and a channel.
Napi::Array takeChannelBuffers(Napi::Env env, WholeFileDecoder<float>& decoded);

}  // namespace amberlode
