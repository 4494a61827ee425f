#pragma once

#include <stdexcept>
#include <string>

namespace amberlode {

// Thrown when a media input cannot be opened or a resampler cannot be set up;
// what() is the text the host sees as the promise's rejection.
class AudioContextException : public std::runtime_error {
 public:
  explicit AudioContextException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace amberlode
