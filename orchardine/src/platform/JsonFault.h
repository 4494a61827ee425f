#pragma once
// JSON texts that the fast parser refused: values that other readers take
// and it does not, mended in place, and where a text goes wrong, told the
// way Python's reader tells it ("Expecting ',' delimiter: line 3 column 5
// (char 14)"), so that a user who checks the file with common tools finds
// the same place. Only run on a text that failed to parse; each costs one
// more pass.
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

// Rewrites, in place and without changing the text's length, what Python
// and V8 read but the fast parser refuses: an integer beyond 64 bits becomes
// the same number in exponent form (read as a double, "-100000000000000000000"
// as "-1000000000000000000e2"), and a lone surrogate escape ("\udc80")
// becomes "\ufffd", the replacement character. Answers whether it changed
// anything. Text that is not JSON is left as it is where it cannot be
// followed.
bool mendValuesOtherReadersTake(char* text, size_t size);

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
