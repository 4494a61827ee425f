#include "ExtractClassNameAndMethodName.h"

#include <cstddef>

namespace mixloom {

namespace {

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

}  // namespace

// The caller column is what the search for ([\w:]+)::([\w:]+)\( finds first,
// group 1 taken as long as it can be. That search runs by recursion in the
// standard library, one level per character, and overflows a thread's stack
// on a signature of some ten thousand characters; this scan gives the same
// answer without recursion.
//
// Any match lies inside one run of name characters and ends at the run's end,
// which must be followed by "(". The leftmost match starts at the run's first
// character if at all, and the longest first group ends at the last "::" that
// leaves at least one character on each side.
std::string ExtractClassNameAndMethodName(const std::string& signature) {
  const std::size_t size = signature.size();
  std::size_t runStart = 0;
  while (runStart < size) {
    if (!isNameCharacter(signature[runStart])) {
      ++runStart;
      continue;
    }
    std::size_t runEnd = runStart;
    while (runEnd < size && isNameCharacter(signature[runEnd])) ++runEnd;
    if (runEnd < size && signature[runEnd] == '(' && runEnd >= runStart + 4) {
      for (std::size_t colons = runEnd - 3; colons >= runStart + 1; --colons) {
        if (signature[colons] == ':' && signature[colons + 1] == ':') {
          return signature.substr(runStart, colons - runStart) + "::" +
                 signature.substr(colons + 2, runEnd - colons - 2);
        }
      }
    }
    runStart = runEnd;
  }
  return signature;
}

}  // namespace mixloom
