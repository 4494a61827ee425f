#pragma once
// A fresh folder for one test, fixture or test process: made with mkdtemp
// under the system's temporary folder (TMPDIR, else /tmp), removed with
// everything in it when the object goes.
//
// The folder is private to the user that made it (0700). A test that drops
// its privileges in a child makes its folder there, after the drop: a folder
// made before is out of the unprivileged user's reach.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mixloom_test {

class TempFolder {
 public:
  // `prefix` names the folder ("<prefix>-XXXXXX") so that a leftover shows
  // which tests made it. Throws std::runtime_error when no folder can be made,
  // which GoogleTest reports as a failure of the test that asked.
  explicit TempFolder(const std::string& prefix = "mixloom-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder from " + pattern);
    root_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return root_; }
  // A path inside the folder; nothing is made.
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

}  // namespace mixloom_test
