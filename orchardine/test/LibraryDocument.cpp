/*
 * Puts a JSON library where the next opening looks for it, and clears that setting when the object
 * is destroyed.
 */
#include "LibraryDocument.h"

#include "MediaLibrary.h"

#include <cstdlib>
#include <fstream>

namespace orchardine::test {

LibraryDocument::LibraryDocument() = default;

LibraryDocument::~LibraryDocument() { unsetenv(platform::kLibraryDocumentVariable); }

void LibraryDocument::write(const nlohmann::json& document) {
  const auto path = dir.path("library.json");
  // The unnamed stream closes at the end of this statement, so the document is complete before the
  // variable names it.
  std::ofstream(path) << document.dump();
  setenv(platform::kLibraryDocumentVariable, path.c_str(), 1);
}

nlohmann::json song(uint64_t id, const std::string& title, nlohmann::json extra) {
  nlohmann::json track = {{"persistentID", id}, {"title", title}, {"mediaKind", 2}};
  // Fields in extra win over the three defaults.
  track.update(extra);
  return track;
}

}  // namespace orchardine::test
