/*
 * Keeps the wording of failures in one place, apart from the code that throws them. Fixed texts
 * are constants, and texts that carry a path, a count or a limit are built by functions that
 * return a new string. Everything is inline, so several source files can include the header
 * without duplicate definitions.
 */
#pragma once
// The beat pipeline's user-visible failure texts; they reach JavaScript as
// rejection messages of processAsync.
#include <cstddef>
#include <string>

namespace messages {

inline std::string invalidModelTemplate(const std::string& pathTemplate) {
  return "Invalid model path template (expected \"0.pt\" in the path): " + pathTemplate;
}

inline std::string modelFileNotFound(const std::string& path) { return "Model file not found: " + path; }

// The count of the failing fold comes first and the one it is compared with second; both are plain
// numbers, so swapped arguments would compile unnoticed.
inline std::string foldLengthMismatch(const std::string& path, size_t values, size_t expected) {
  return "Fold model " + path + " gave " + std::to_string(values) + " activations where the previous folds gave " +
         std::to_string(expected);
}

inline std::string foldWithoutItems(const std::string& path) {
  return "Fold model " + path + " returned no batch item";
}

inline constexpr const char* kFeaturesShape = "Beat detection expects features of shape [1, 1, frames, 128]";

}  // namespace messages

// The phrase analysis' failure texts; they reach JavaScript as rejection
// messages of processPhrasesAsync.
namespace messages {

// Used both for empty audio and for a track where no beat received a window.
inline constexpr const char* kNoSegments = "Failed to extract valid features - No segments created";
inline constexpr const char* kClientModelLoad = "Failed to load client model";
inline constexpr const char* kCurlInitFailed = "Failed to initialize curl";
// This text and the next two are prefixes: the thrower appends the reason or status directly, so
// the trailing space belongs to them.
inline constexpr const char* kCurlPerformFailed = "curl_easy_perform() failed: ";
inline constexpr const char* kStatusFailed = "API request failed with status ";
inline constexpr const char* kReplyUnreadable = "Failed to process music structure: ";

inline std::string replyTooLarge(size_t limit) {
  return "API response exceeds the limit of " + std::to_string(limit) + " bytes";
}

inline std::string embeddingsTooLarge(int64_t rows, int64_t cols) {
  return "Embeddings of " + std::to_string(rows) + " x " + std::to_string(cols) + " values are too large to send";
}

}  // namespace messages
