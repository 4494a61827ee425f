#pragma once
// Where the generated TorchScript test models are, and a private folder for
// copies under other names.
#include <filesystem>
#include <string>
#include <unistd.h>

inline std::string testModel(const std::string& name) { return std::string(PULSEWRIGHT_TEST_MODELS) + "/" + name; }

// A copy of a test model under `name` in a fresh temporary folder.
inline std::string copiedModel(const std::string& model, const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("pw_models_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(testModel(model), target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}
