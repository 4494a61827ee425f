/*
 * Stateless helpers that parse JSON, strip an API prefix from a URL, match and lowercase strings,
 * and list a track's artists in a caller's buffer.
 */
#include "dudovozi/util.h"

#include <cctype>
#include <cstring>

namespace dudovozi {
namespace util {

json_unique_ptr parse_json(const char* text) { return json_unique_ptr(json::parse(text, nullptr, true)); }

// The result points into url, so it lives no longer than url does; without a match url itself
// comes back.
const char* get_removed_api_url(const char* url, const char* api_url) {
    if (!url || !api_url) return url;
    const size_t n = strnlen(api_url, 64);
    if (strnlen(url, 128) < n) return url;
    if (!strncmp(url, api_url, n)) return url + n;
    if (n > 8 && !strncmp(url, api_url + 8, n - 8)) return url + (n - 8);
    return url;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size check comes first because the unsigned subtraction would wrap for a longer suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string& to_lower(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string to_lower_copy(std::string text) { return to_lower(text); }

}  // namespace util

void printTrackArtists(char* buffer, int capacity, const json* track) {
    if (!buffer || capacity <= 0) return;
    size_t used = 0;
    const size_t room = static_cast<size_t>(capacity) - 1;
    auto put = [&](const char* text) {
        size_t n = strlen(text);
        // Cuts text to fit: capacity 8 leaves room for 7, so "Ann" and "Bob" give "Ann, Bo".
        if (n > room - used) n = room - used;
        memcpy(buffer + used, text, n);
        used += n;
    };
    const json* artists = track ? track->arrayAtKey("artists") : nullptr;
    for (const json* artist = artists ? artists->child : nullptr; artist; artist = artist->next) {
        const json* name = artist->stringAtKey("name");
        if (!name || !name->value.string[0] || static_cast<unsigned char>(name->value.string[0]) >= 128) continue;
        if (artist != artists->child) put(", ");
        put(name->value.string);
    }
    buffer[used] = '\0';
}

}  // namespace dudovozi
