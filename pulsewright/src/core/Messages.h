#pragma once
// Every text the addon's users see: what its JavaScript functions throw and
// log, and the failures of the beat pipeline and the phrase analysis, which
// reach JavaScript as the rejection messages of processAsync and
// processPhrasesAsync.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pulsewright::texts {

// The JavaScript functions' argument checks.
inline constexpr const char* kExpectedModelPath = "Expected a string as the second argument";
inline constexpr const char* kFileLoadingDisabled = "Audio file loading is disabled in release mode";
inline constexpr const char* kExpectedAudio = "Expected a string or Float32Array as input";
inline constexpr const char* kExpectedFolds = "Expected an integer as the third argument for number of folds";
inline constexpr const char* kBooleanExpected = "Boolean argument expected";
inline constexpr const char* kStringExpected = "String argument expected";
inline constexpr const char* kAtLeastThreeArguments = "Expected at least 3 arguments";
inline constexpr const char* kExpectedFloat32Audio = "Expected a Float32Array as first argument";
inline constexpr const char* kExpectedPhraseArguments = "Expected (Float32Array, Float32Array, string, string) as arguments";
inline constexpr const char* kExpectedBeatTimes = "Second argument must be either Float32Array or string";
// processAsync reads a long input on its worker: the caller's memory was gone
// by then (its buffer detached and released before the promise settled).
inline constexpr const char* kSamplesGone = "The samples were released before they were read";

// The beat pipeline.
inline std::string invalidModelTemplate(const std::string& pathTemplate) {
  return "Invalid model path template (expected \"0.pt\" in the path): " + pathTemplate;
}

inline std::string modelFileNotFound(const std::string& path) { return "Model file not found: " + path; }

inline std::string foldLengthMismatch(const std::string& path, size_t values, size_t expected) {
  return "Fold model " + path + " gave " + std::to_string(values) + " activations where the previous folds gave " +
         std::to_string(expected);
}

inline std::string foldWithoutItems(const std::string& path) {
  return "Fold model " + path + " returned no batch item";
}

inline constexpr const char* kFeaturesShape = "Beat detection expects features of shape [1, 1, frames, 128]";

// The phrase analysis.
inline constexpr const char* kNoSegments = "Failed to extract valid features - No segments created";
inline constexpr const char* kClientModelLoad = "Failed to load client model";
inline constexpr const char* kCurlInitFailed = "Failed to initialize curl";
inline constexpr const char* kCurlPerformFailed = "curl_easy_perform() failed: ";
inline constexpr const char* kStatusFailed = "API request failed with status ";
inline constexpr const char* kReplyUnreadable = "Failed to process music structure: ";

inline std::string replyTooLarge(size_t limit) {
  return "API response exceeds the limit of " + std::to_string(limit) + " bytes";
}

inline std::string embeddingsTooLarge(int64_t rows, int64_t cols) {
  return "Embeddings of " + std::to_string(rows) + " x " + std::to_string(cols) + " values are too large to send";
}

}  // namespace pulsewright::texts
