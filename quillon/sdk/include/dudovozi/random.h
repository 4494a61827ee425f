#pragma once
// Random integers and version-4 UUID texts, drawn from the kernel's random
// source on every call (no generator state is kept or shared). Device ids are
// made from these, so they must not be guessable from a small seed.

#include <cstdint>
#include <string>

namespace dudovozi {
namespace os {
namespace random {

// Uniform over the closed range [low, high]; high below low gives low.
int32_t gen_int(int32_t low, int32_t high);

}  // namespace random
}  // namespace os

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx in lower-case hexadecimal, y one of 8, 9, a, b.
std::string create_uuid();

}  // namespace dudovozi
