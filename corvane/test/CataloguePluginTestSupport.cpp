/*
 * Points HOME and the variable for system plug-in folders at values of the test's own while it
 * runs, and copies test bundles into folders the test picks. The base fixture is set up first and
 * torn down last, around everything done here.
 */
#include "CataloguePluginTestSupport.h"

#include <cstdlib>

#include "PluginList.h"
#include "PluginTestSupport.h"

namespace corvane::testing {

void CatalogueTest::SetUp() {
  LoggerFileTest::SetUp();
  // Copied before setenv, which may invalidate the pointer that getenv returned. The null check is
  // needed because a std::string can't be assigned from a null pointer.
  if (const char* current = std::getenv("HOME")) savedHome = current;
  setenv("HOME", home.path().c_str(), 1);
  setenv(PluginList::systemFoldersVariable, "", 1);
  dataDir = juce::File(home.path("data"));
  plugins = juce::File(home.path("plugins"));
  ASSERT_TRUE(plugins.createDirectory());
}

void CatalogueTest::TearDown() {
  setenv("HOME", savedHome.c_str(), 1);
  unsetenv(PluginList::systemFoldersVariable);
  LoggerFileTest::TearDown();
}

juce::File CatalogueTest::installBundle(const juce::String& productName, const juce::File& folder,
                                        const juce::String& bundleName) {
  EXPECT_TRUE(folder.createDirectory());
  // Only the copy is renamed: product A with bundle name B is copied to B.vst3.
  const auto copy = folder.getChildFile((bundleName.isEmpty() ? productName : bundleName) + ".vst3");
  EXPECT_TRUE(mixloom::testing::testBundle(productName).copyDirectoryTo(copy)) << productName;
  return copy;
}

std::vector<std::pair<std::string, std::string>> CatalogueTest::logged() {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& line : linesLogged()) lines.emplace_back(line.level, line.text);
  return lines;
}

bool hasText(const std::vector<std::pair<std::string, std::string>>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.second == text) return true;
  return false;
}

}  // namespace corvane::testing
