#pragma once
// Where a JSON text that the fast parser refused goes wrong, told the way
// Python's reader tells it ("Expecting ',' delimiter: line 3 column 5 (char
// 14)"), so that a user who checks the file with common tools finds the same
// place. Only run on a text that failed to parse; it costs one more pass.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orchardine::platform {

// The nesting the whole-document parse accepts.
constexpr size_t kMaxJsonDepth = 1024;

struct JsonFault {
  std::string message;  // "Expecting value", "Extra data", ...
  size_t offset = 0;    // bytes into the text
};

// The first fault of text, or none when Python's reader would take it
// (NaN, Infinity, integers of any size and lone surrogate escapes
// included). Invalid UTF-8 anywhere comes first, as the reader decodes the
// whole file before it parses.
std::optional<JsonFault> findJsonFault(std::string_view text);

// "message: line L column C (char N)": lines and columns from 1 and the char
// offset from 0, all counted in characters with CR LF and a lone CR read as
// one line end, as Python's text files read them.
std::string describeJsonFault(std::string_view text, const JsonFault& fault);

}  // namespace orchardine::platform
