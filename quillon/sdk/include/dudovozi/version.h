#pragma once
// The SDK's version text and its parsed fields.

#include <string>
#include <tuple>

namespace dudovozi {

// (ok, major, minor, patch, rest) of a "v<major>.<minor>.<patch><rest>" text;
// ok is false at the first step that fails, with the fields filled so far.
std::tuple<bool, int, int, int, std::string> parse_version(const char* text);

struct MetaInfo {
    struct version {
        const char* getRaw() const;
        // Parsed once, on first use, by whichever thread gets there first.
        int getMajor() const;
        int getMinor() const;
        int getPatch() const;
        std::string getRest() const;
    };
    version getVersion() const { return version{}; }
};

}  // namespace dudovozi
