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

inline std::string foldLengthMismatch(const std::string& path, size_t values, size_t expected) {
  return "Fold model " + path + " gave " + std::to_string(values) + " activations where the previous folds gave " +
         std::to_string(expected);
}

inline std::string foldWithoutItems(const std::string& path) {
  return "Fold model " + path + " returned no batch item";
}

inline constexpr const char* kFeaturesShape = "Beat detection expects features of shape [1, 1, frames, 128]";

}  // namespace messages
