#pragma once

// Conversions shared by the tag mappings. Internal to the tag library.

#include <taglib/tbytevector.h>
#include <taglib/tstring.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioTags.h"

namespace amberlode::tagtext {

inline std::string utf8(const TagLib::String& text) { return text.to8Bit(true); }

inline TagLib::String fromUtf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

// Base-10, leading white space allowed, the leading integer part taken and
// the rest ignored; throws std::invalid_argument or std::out_of_range.
inline int32_t parseInt(const std::string& text) { return std::stoi(text, nullptr, 10); }

// Textual ratings come on a 0..5, a 0..100 or a 0..255 scale; the last one
// is deliberately not capped.
inline int32_t ratingFromScale(int32_t n) {
  if (n <= 0) return 0;
  if (n <= 5) return n;
  if (n <= 100) return n / 20;
  return n / 51;
}

inline TagLib::ByteVector toByteVector(const std::vector<uint8_t>& bytes) {
  return TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

inline int32_t clampRating(int32_t rating) { return std::clamp(rating, 0, 5); }

inline std::string orDefault(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

inline int32_t pictureType(int32_t type) { return type > 0 ? type : 3; }

inline void setCover(AudioTags& tags, const TagLib::ByteVector& data, const std::string& mimeType,
                     const std::string& description, int32_t type) {
  tags.coverArtData.assign(data.begin(), data.end());
  tags.coverArtMimeType = mimeType;
  tags.coverArtDescription = description;
  tags.coverArtType = type;
}

}  // namespace amberlode::tagtext
