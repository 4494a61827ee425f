#include "JsonFault.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orchardine::platform {

namespace {

// The first byte where text stops being UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included), or npos.
size_t invalidUtf8At(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // the allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return i;
    }
    if (i + 1 >= size || bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k) {
      if (i + k >= size || (bytes[i + k] & 0xc0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Fault {
  const char* message;
  size_t offset;
};

// A recursive descent that follows Python's decoder step by step, so that it
// stops where that decoder stops and with its words.
class Follower {
 public:
  explicit Follower(std::string_view text) : text(text) {}

  std::optional<Fault> document() {
    size_t end = 0;
    if (auto fault = value(space(0), end, 0)) return fault;
    if (const size_t rest = space(end); rest != text.size()) return Fault{"Extra data", rest};
    return std::nullopt;
  }

 private:
  // Past the end reads as NUL, which no step takes for its own.
  char at(size_t i) const { return i < text.size() ? text[i] : '\0'; }
  bool has(size_t i, std::string_view word) const { return text.substr(i, word.size()) == word; }
  bool digit(size_t i) const { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }

  size_t space(size_t i) const {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  }

  std::optional<Fault> value(size_t i, size_t& end, size_t depth) {
    switch (at(i)) {
      case '"': return string(i, end);
      case '{':
      case '[':
        if (depth + 1 > kMaxJsonDepth) return Fault{"Nesting deeper than 1024 levels", i};
        return container(i, end, depth + 1);
      default: break;
    }
    for (std::string_view word : {"null", "true", "false", "NaN", "Infinity", "-Infinity"}) {
      if (has(i, word)) {
        end = i + word.size();
        return std::nullopt;
      }
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, the longest prefix that matches.
    size_t j = i;
    if (at(j) == '-') ++j;
    if (at(j) == '0') {
      ++j;
    } else if (digit(j)) {
      while (digit(j)) ++j;
    } else {
      return Fault{"Expecting value", i};
    }
    if (at(j) == '.' && digit(j + 1)) {
      j += 2;
      while (digit(j)) ++j;
    }
    if (at(j) == 'e' || at(j) == 'E') {
      size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (digit(k)) {
        while (digit(k)) ++k;
        j = k;
      }
    }
    end = j;
    return std::nullopt;
  }

  static bool hex(char c) { return hexValue(c) >= 0; }

  std::optional<Fault> string(size_t begin, size_t& end) {
    for (size_t j = begin + 1;;) {
      if (j >= text.size()) return Fault{"Unterminated string starting at", begin};
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '"') {
        end = j + 1;
        return std::nullopt;
      }
      if (c < 0x20) return Fault{"Invalid control character at", j};
      if (c != '\\') {
        ++j;
        continue;
      }
      if (j + 1 >= text.size()) return Fault{"Unterminated string starting at", begin};
      const char escaped = text[j + 1];
      if (escaped == 'u') {
        // The reader wants the four digits and one more character after them.
        if (j + 6 >= text.size() || !hex(text[j + 2]) || !hex(text[j + 3]) || !hex(text[j + 4]) || !hex(text[j + 5])) {
          return Fault{"Invalid \\uXXXX escape", j + 1};
        }
        j += 6;
      } else if (std::strchr("\"\\/bfnrt", escaped) != nullptr && escaped != '\0') {
        j += 2;
      } else {
        return Fault{"Invalid \\escape", j};
      }
    }
  }

  // An object or an array, opening at open: members are "key": value in an
  // object and plain values in an array.
  std::optional<Fault> container(size_t open, size_t& end, size_t depth) {
    const bool isObject = text[open] == '{';
    const char close = isObject ? '}' : ']';
    size_t j = space(open + 1);
    if (at(j) == close) {
      end = j + 1;
      return std::nullopt;
    }
    for (;;) {
      if (isObject) {
        if (at(j) != '"') return Fault{"Expecting property name enclosed in double quotes", j};
        if (auto fault = string(j, j)) return fault;
        j = space(j);
        if (at(j) != ':') return Fault{"Expecting ':' delimiter", j};
        j = space(j + 1);
      }
      if (auto fault = value(j, j, depth)) return fault;
      j = space(j);
      if (at(j) == close) {
        end = j + 1;
        return std::nullopt;
      }
      if (at(j) != ',') return Fault{"Expecting ',' delimiter", j};
      j = space(j + 1);
    }
  }

  std::string_view text;
};

// The code unit of the escape "\uXXXX" at text + i, or -1.
long escapedUnit(const char* text, size_t size, size_t i) {
  if (i + 6 > size || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int digit = hexValue(text[i + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(long unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLow(long unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Whether the integer digits[0..count) (no sign, no leading zero) lies
// beyond what 64 bits hold: 18446744073709551615, or 9223372036854775808
// for a negative number.
bool beyond64Bits(std::string_view digits, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// Whether a JSON number's text is beyond a double's range (1e400, -1e400),
// where other readers give an infinity. A text that is no number is not.
bool overflowsDouble(std::string_view number) {
  if (number.size() < 5) return false;
  const std::string copy(number);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isinf(value);
}

}  // namespace

bool mendValuesOtherReadersTake(char* text, size_t size) {
  bool changed = false;
  const auto isDigit = [&](size_t i) { return i < size && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = 0; i < size;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < size && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const long unit = escapedUnit(text, size, i);
        if (unit < 0) {
          i += 2;
          continue;
        }
        if (isHigh(unit) && isLow(escapedUnit(text, size, i + 6))) {
          i += 12;
          continue;
        }
        if (isHigh(unit) || isLow(unit)) {
          std::memcpy(text + i + 2, "fffd", 4);
          changed = true;
        }
        i += 6;
      }
      ++i;
      continue;
    }
    const bool negative = c == '-';
    if (!isDigit(i) && !(negative && isDigit(i + 1))) {
      ++i;
      continue;
    }
    const size_t first = negative ? i + 1 : i;
    size_t tokenEnd = first;
    while (tokenEnd < size && (isDigit(tokenEnd) || text[tokenEnd] == '.' || text[tokenEnd] == 'e' ||
                               text[tokenEnd] == 'E' || text[tokenEnd] == '+' || text[tokenEnd] == '-')) {
      ++tokenEnd;
    }
    if (overflowsDouble(std::string_view(text + i, tokenEnd - i))) {
      // Python and V8 read it as an infinity, which no field can hold: it
      // becomes null, which every field reads as absent. Such a number has
      // at least five characters, so null and blanks fill its place.
      std::memcpy(text + i, "null", 4);
      std::memset(text + i + 4, ' ', tokenEnd - i - 4);
      changed = true;
      i = tokenEnd;
      continue;
    }
    // Otherwise only a plain integer can be out of the parser's range.
    size_t end = first;
    while (isDigit(end)) ++end;
    const bool plain = end >= size || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    if (plain && beyond64Bits(std::string_view(text + first, end - first), negative)) {
      // At least 19 digits: dropping the last two and scaling by 100 keeps
      // the value to a double's precision.
      text[end - 2] = 'e';
      text[end - 1] = '2';
      changed = true;
    }
    i = end;
    while (i < size && (isDigit(i) || text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+' ||
                        text[i] == '-')) {
      ++i;
    }
  }
  return changed;
}

std::optional<JsonFault> findJsonFault(std::string_view text) {
  if (const size_t bad = invalidUtf8At(text); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    return JsonFault{std::string("Invalid UTF-8 byte ") + byte, bad};
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return JsonFault{"Unexpected UTF-8 BOM", 0};
  if (auto fault = Follower(text).document()) return JsonFault{fault->message, fault->offset};
  return std::nullopt;
}

std::string describeJsonFault(std::string_view text, const JsonFault& fault) {
  size_t line = 1;
  size_t chars = 0;
  size_t lineStart = 0;  // chars before the current line
  const size_t end = std::min(fault.offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) == 0x80) continue;  // inside a character
    if (c == '\r' && i + 1 < end && text[i + 1] == '\n') continue;  // CR LF: one line end, counted at the LF
    ++chars;
    if (c == '\n' || c == '\r') {
      ++line;
      lineStart = chars;
    }
  }
  return fault.message + ": line " + std::to_string(line) + " column " + std::to_string(chars - lineStart + 1) +
         " (char " + std::to_string(chars) + ")";
}

}  // namespace orchardine::platform
