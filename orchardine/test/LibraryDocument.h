#pragma once
// Library documents for the native tests: written into a fresh temporary
// folder and named in the environment, as the host would do.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "TempFolder.h"

namespace orchardine::test {

class LibraryDocument {
 public:
  LibraryDocument();
  ~LibraryDocument();

  // Writes the document and points the library setting at it.
  void write(const nlohmann::json& document);
  std::filesystem::path folder() const { return dir.path(); }

 private:
  mixloom_test::TempFolder dir{"orchardine"};
};

// A song with the given id and title; more fields can be merged in.
nlohmann::json song(uint64_t id, const std::string& title, nlohmann::json extra = nlohmann::json::object());

}  // namespace orchardine::test
