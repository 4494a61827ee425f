#pragma once
// The binding's own texts for arguments it refuses before any work starts,
// beside the engine's texts in Messages.h.
namespace amberlode::texts {

// What Node-API says when a value cannot be read as a number.
inline constexpr const char* kNumberExpected = "A number was expected";

}  // namespace amberlode::texts
