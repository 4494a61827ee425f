#include "TextFolding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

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

std::string foldWholeText(std::string_view utf8) {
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

namespace {

std::string utf8Of(UChar32 c) {
  std::string text;
  icu::UnicodeString(c).toUTF8String(text);
  return text;
}

// Each step of the folding works code point by code point (case folding has
// no context, and the combining marks that decomposition may reorder are
// dropped), so a text's folding is its code points' foldings end to end:
// those of the Basic Multilingual Plane are made once, 256 at a time as a
// block is first needed, and then looked up. A code point whose decomposition
// keeps a mark that would be reordered against its neighbours is flagged,
// and a text holding one is folded whole.
class FoldTable {
 public:
  // The folding of c, or null when the text must be folded whole.
  const std::string_view* find(UChar32 c) {
    const Block* block = blocks[c >> 8].load(std::memory_order_acquire);
    if (block == nullptr) block = build(c >> 8);
    const std::string_view* fold = &block->folds[c & 0xff];
    return fold->data() == nullptr ? nullptr : fold;
  }

 private:
  struct Block {
    std::string text;
    std::array<std::string_view, 256> folds;  // into text; a null data() is a flagged code point
  };

  static bool keepsReorderedMark(UChar32 c) {
    const icu::Normalizer2* nfd = decomposition();
    if (nfd == nullptr) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(c), status);
    if (U_FAILURE(status)) return true;
    for (int32_t i = 0; i < decomposed.length();) {
      const UChar32 part = decomposed.char32At(i);
      if (u_getCombiningClass(part) != 0 && u_charType(part) != U_NON_SPACING_MARK) return true;
      i += U16_LENGTH(part);
    }
    return false;
  }

  const Block* build(UChar32 high) {
    auto block = std::make_unique<Block>();
    std::array<std::pair<size_t, size_t>, 256> spans{};
    std::array<bool, 256> flagged{};
    for (UChar32 low = 0; low < 256; ++low) {
      const UChar32 c = (high << 8) | low;
      if (U_IS_SURROGATE(c) || keepsReorderedMark(c)) {
        flagged[low] = true;
        continue;
      }
      const std::string fold = foldWholeText(utf8Of(c));
      spans[low] = {block->text.size(), fold.size()};
      block->text += fold;
    }
    static const char kEmpty = 0;
    for (size_t low = 0; low < 256; ++low) {
      if (flagged[low]) continue;
      block->folds[low] = spans[low].second == 0 ? std::string_view(&kEmpty, 0)
                                                 : std::string_view(block->text).substr(spans[low].first,
                                                                                        spans[low].second);
    }
    const Block* expected = nullptr;
    if (blocks[high].compare_exchange_strong(expected, block.get(), std::memory_order_acq_rel)) {
      return block.release();  // kept for the life of the process
    }
    return expected;  // another thread built it first
  }

  std::array<std::atomic<const Block*>, 256> blocks{};
};

FoldTable& foldTable() {
  static FoldTable table;
  return table;
}

}  // namespace

std::string foldForSearch(std::string_view utf8) {
  // Nearly every title in a real library is plain ASCII, and opening a large
  // library folds hundreds of thousands of them.
  if (isAsciiText(utf8)) {
    std::string folded(utf8);
    for (char& c : folded) c = lowerAscii(c);
    return folded;
  }
  std::string folded;
  folded.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      folded += lowerAscii(static_cast<char>(bytes[i++]));
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return foldWholeText(utf8);  // not UTF-8: ICU's substitution rules apply
    if (c > 0xffff) {
      folded += foldWholeText(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    const std::string_view* fold = foldTable().find(c);
    if (fold == nullptr) return foldWholeText(utf8);
    folded += *fold;
  }
  return folded;
}

}  // namespace orchardine::platform
