#pragma once
// Text helpers used throughout the SDK; they keep no state.

#include <string>

#include "dudovozi/json.h"

namespace dudovozi {
namespace util {

// The parsed tree, or an empty holder when the text is not one JSON value
// (trailing text other than whitespace included).
json_unique_ptr parse_json(const char* text);

// The part of url behind api_url (also when url lacks api_url's 8-byte
// "https://" prefix); url itself when it starts with neither.
const char* get_removed_api_url(const char* url, const char* api_url);

bool ends_with(const std::string& text, const std::string& suffix);
std::string& to_lower(std::string& text);
std::string to_lower_copy(std::string text);

}  // namespace util

// The "name" members of the track's "artists" in order, ", " before each but
// the first element's, cut to the buffer and always zero-terminated; names
// that are missing, empty or start with a byte of 128 or more are skipped.
void printTrackArtists(char* buffer, int capacity, const json* track);

}  // namespace dudovozi
