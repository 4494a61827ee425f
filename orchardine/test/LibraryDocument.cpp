#include "LibraryDocument.h"

#include "MediaLibrary.h"

#include <cstdlib>
#include <fstream>

namespace orchardine::test {

LibraryDocument::LibraryDocument() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orchardine-XXXXXX").string();
  dir = mkdtemp(pattern.data());
}

LibraryDocument::~LibraryDocument() {
  unsetenv(platform::kLibraryDocumentVariable);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void LibraryDocument::write(const nlohmann::json& document) {
  const auto path = dir / "library.json";
  std::ofstream(path) << document.dump();
  setenv(platform::kLibraryDocumentVariable, path.c_str(), 1);
}

nlohmann::json song(uint64_t id, const std::string& title, nlohmann::json extra) {
  nlohmann::json track = {{"persistentID", id}, {"title", title}, {"mediaKind", 2}};
  track.update(extra);
  return track;
}

}  // namespace orchardine::test
