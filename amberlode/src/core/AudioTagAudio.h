#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amberlode {

// Whether a tag write left the audio alone: each audio stream's codec,
// rate, channel count, padding and codec setup, and then either the audio
// payload exactly as the demuxer finds it (every byte, in order, and how
// many), or, where that differs, the samples decoded from the packets that
// differ (a demuxer reads on into a tag after the audio). Compares the two
// inputs in step; a check costs one read of each when the payloads are
// alike, and a second read plus a few packets' decoding when they are not.
//
// Throws AudioContextException or std::runtime_error when an input cannot
// be demuxed. Any thread; no shared state.
bool sameAudio(const std::string& originalPath, const std::string& updatedPath);
// Both images must stay unchanged during the call.
bool sameAudio(const std::vector<uint8_t>& original, const std::vector<uint8_t>& updated);

}  // namespace amberlode
