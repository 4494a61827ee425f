#pragma once
// Whole milliseconds since a work step started, for its completion lines.
#include <chrono>
#include <string>

namespace orchardine {

class Elapsed {
 public:
  std::string text() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return std::to_string(ms) + "ms";
  }

 private:
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace orchardine
