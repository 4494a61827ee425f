#pragma once
// Case- and accent-insensitive comparison keys for the library's text
// searches: the same folding is applied to the stored texts and to the query,
// so a plain substring test on the keys answers "contains, ignoring case and
// diacritics". Thread-safe; the only state is a table of foldings built
// as it is first needed.
#include <string>
#include <string_view>

namespace orchardine::platform {

// UTF-8 in, UTF-8 out: canonical decomposition, combining marks removed, full
// Unicode case folding ("Éclair" and "ECLAIR" both give "eclair", "Straße"
// gives "strasse"). Invalid UTF-8 sequences become U+FFFD.
std::string foldForSearch(std::string_view utf8);

// The same folding done by ICU over the whole text at once: what
// foldForSearch must give, more slowly.
std::string foldWholeText(std::string_view utf8);

// Whether every byte is ASCII: such a text folds to itself in lower case.
bool isAsciiText(std::string_view text);

// Whether the folding of an ASCII text contains key (itself a folding, so
// without upper-case letters), compared in place instead of on a folded copy.
bool asciiFoldingContains(std::string_view asciiText, std::string_view key);

}  // namespace orchardine::platform
