#pragma once
// A library holder for the native tests: opens the platform's library
// document but records its retry pauses instead of sleeping.
#include "ErrorInfo.h"
#include "LibraryManager.h"

#include <vector>

namespace orchardine::test {

struct Holder {
  int opens = 0;
  std::vector<std::chrono::milliseconds> pauses;
  LibraryManager manager{
      [this](std::optional<platform::LibraryError>& error) {
        ++opens;
        return platform::Library::libraryWithAPIVersion("1.0", error);
      },
      [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
};

// Collects what a work step reports.
struct Errors : ErrorSink {
  std::vector<ErrorInfo> recorded;
  void SetError(int32_t code, const std::string& message, const std::string& details) override {
    recorded.push_back({code, message, details});
  }
};

}  // namespace orchardine::test
