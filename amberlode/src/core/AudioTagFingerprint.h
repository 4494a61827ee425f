#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amberlode {

// What a tag write must never change: every audio packet exactly as the
// demuxer hands it to a decoder (stream, timing, bytes, priming side data),
// plus each audio stream's codec, rate and channel count. Only demuxes,
// never decodes, so a check costs one read of the file.
//
// Throws AudioContextException or std::runtime_error when the input cannot
// be demuxed. Any thread; no shared state.
std::string audioFingerprint(const std::string& path);
// bytes must stay unchanged during the call.
std::string audioFingerprint(const std::vector<uint8_t>& bytes);

}  // namespace amberlode
