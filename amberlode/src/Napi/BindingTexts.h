#pragma once
// The binding's own texts for arguments it refuses before any work starts,
// beside the engine's texts in Messages.h.
#include <string>

namespace amberlode::texts {

// What Node-API says when a value cannot be read as a number.
inline constexpr const char* kNumberExpected = "A number was expected";

// An encoder's output that is there but no regular file (a FIFO, a device):
// writing it would hold the encoder until a reader appears.
inline std::string outputNotRegular(const std::string& path) {
  return "Failed to open output file '" + path + "': not a regular file";
}

}  // namespace amberlode::texts
