#pragma once
// Where the generated TorchScript test models are, and a private folder for
// copies under other names.
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

inline std::string testModel(const std::string& name) { return std::string(PULSEWRIGHT_TEST_MODELS) + "/" + name; }

// This test process's folder of copies, removed when the process ends.
inline const std::filesystem::path& modelCopies() {
  struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("pw_models_" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// A copy of a test model under `name` in the process's folder of copies.
inline std::string copiedModel(const std::string& model, const std::string& name) {
  const std::filesystem::path& folder = modelCopies();
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(testModel(model), target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}
