#pragma once
// A fresh folder for one test, fixture or test process: made with mkdtemp
// under the system's temporary folder (TMPDIR, else /tmp), removed with
// everything in it when the object goes.
//
// The folder is private to the user that made it (0700). A test that drops
// its privileges in a child makes its folder there, after the drop: a folder
// made before is out of the unprivileged user's reach.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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
  // Only in the process that made it: a forked child that ends normally
  // (a death test's exit) leaves its parent's folder alone.
  ~TempFolder() {
    if (::getpid() != owner_) return;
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
  pid_t owner_ = ::getpid();
};

// A fresh TempFolder as the working folder of the whole test process, for
// code that writes beside itself (log files): register it with
// ::testing::AddGlobalTestEnvironment. At the end the old working folder
// comes back and the folder goes.
class TempWorkingFolder : public ::testing::Environment {
 public:
  explicit TempWorkingFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>(prefix_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_->path());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    folder_.reset();
  }
  // Only between SetUp and TearDown.
  const std::string& path() const { return folder_->path(); }

 private:
  std::string prefix_;
  std::filesystem::path previous_;
  std::unique_ptr<TempFolder> folder_;
};

}  // namespace mixloom_test
