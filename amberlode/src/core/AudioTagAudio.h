#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amberlode {

// Whether a tag write left the audio alone: the audio payload exactly as
// the demuxer finds it (every byte, in order, and how many), and each audio
// stream's codec, rate, channel count, padding and codec setup. Only
// demuxes, never decodes, and compares the two inputs in step, so a check
// costs one read of each.
//
// Throws AudioContextException or std::runtime_error when an input cannot
// be demuxed. Any thread; no shared state.
bool sameAudio(const std::string& originalPath, const std::string& updatedPath);
// Both images must stay unchanged during the call.
bool sameAudio(const std::vector<uint8_t>& original, const std::vector<uint8_t>& updated);

}  // namespace amberlode
