#include "TextFolding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orchardine::platform {

namespace {

// ICU makes its instance once, on first use; keeping it in a static of our
// own also orders that making before the uses on the library's reading
// threads where a thread checker can see it.
const icu::Normalizer2* decomposition() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? nfd : nullptr;
  }();
  return instance;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isAsciiText(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool asciiFoldingContains(std::string_view asciiText, std::string_view key) {
  if (key.empty()) return true;
  if (key.size() > asciiText.size()) return false;
  const size_t last = asciiText.size() - key.size();
  for (size_t i = 0; i <= last; ++i) {
    if (lowerAscii(asciiText[i]) != key[0]) continue;
    size_t j = 1;
    while (j < key.size() && lowerAscii(asciiText[i + j]) == key[j]) ++j;
    if (j == key.size()) return true;
  }
  return false;
}

std::string foldForSearch(std::string_view utf8) {
  // Nearly every title in a real library is plain ASCII, and opening a large
  // library folds hundreds of thousands of them: keep ICU for the rest.
  if (isAsciiText(utf8)) {
    std::string folded(utf8);
    for (char& c : folded) c = lowerAscii(c);
    return folded;
  }
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString decomposed;
  UErrorCode status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfd = decomposition()) nfd->normalize(source, decomposed, status);
  else status = U_INTERNAL_PROGRAM_ERROR;
  if (U_FAILURE(status)) decomposed = source;

  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  bare.foldCase();
  std::string folded;
  bare.toUTF8String(folded);
  return folded;
}

}  // namespace orchardine::platform
