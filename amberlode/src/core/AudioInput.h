#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace amberlode {

// What a request reads audio from: the bytes of a whole file image, or the
// UTF-8 path of a file the demuxer opens itself.
using AudioInput = std::variant<std::vector<uint8_t>, std::string>;

}  // namespace amberlode
