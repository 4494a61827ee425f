/*
 * Runs the library holder against real documents on disk, with an opener that counts attempts and
 * pauses that are recorded instead of slept. Each test writes a document first, then asks the
 * holder for the library, its playlists or its media items, which opens the library on first need.
 * The cases cover how often a failed opening is tried, how long its result is kept, and which
 * warnings reach stderr.
 */
#include "LibraryManager.h"

#include "Holder.h"
#include "LibraryDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace orchardine {

using test::Holder;
using test::LibraryDocument;
using test::song;

TEST(LibraryManager, UnavailableLibraryCostsThreeAttemptsOnceUntilReset) {
  LibraryDocument doc;
  doc.write({{"testHooks", {{"failOpen", true}}}});
  Holder holder;
  EXPECT_EQ(holder.manager.getLibrary(), nullptr);
  EXPECT_EQ(holder.opens, 3);
  // Pauses fall only between attempts, so three attempts give two, with none after the last.
  EXPECT_EQ(holder.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(holder.manager.getLibrary(), nullptr);
  EXPECT_EQ(holder.opens, 3);

  // The document is good from here on, yet the holder answers null without another attempt; after
  // the reset a single opening succeeds, which makes 3 + 1 = 4.
  doc.write({{"tracks", {song(1, "A")}}});
  EXPECT_EQ(holder.manager.getLibrary(), nullptr);  // a failed opening sticks until reset
  holder.manager.reset();
  EXPECT_NE(holder.manager.getLibrary(), nullptr);
  EXPECT_EQ(holder.opens, 4);
}

// A document that cannot change in a second is tried once; one that may
// appear (a missing file) keeps its three attempts. Either way the holder
// keeps the reason until the library opens or is reset.
TEST(LibraryManager, OnlyFailuresThatMayPassAreRetried) {
  LibraryDocument doc;
  // The order of the cases matters, as each one changes the library.json left by the one before:
  // the damaged text is overwritten by an array, the file gives way to a folder, and the last case
  // removes that empty folder.
  struct Case {
    const char* name;
    std::function<void()> make;
    int opens;
    const char* reason;
  } cases[] = {
      {"damaged", [&] { std::ofstream(doc.folder() / "library.json") << "{\"tracks\": ["; }, 1,
       "The library document is not valid JSON: "},
      {"array", [&] { std::ofstream(doc.folder() / "library.json") << "[]"; }, 1,
       "The library document is not a JSON object: "},
      {"folder",
       [&] {
         // A folder cannot be created while a regular file has its name, so the file goes first.
         std::filesystem::remove(doc.folder() / "library.json");
         std::filesystem::create_directory(doc.folder() / "library.json");
       },
       1, " is a folder, not a regular file"},
      {"missing", [&] { std::filesystem::remove(doc.folder() / "library.json"); }, 3, ": No such file or directory"},
  };
  // This write is what sets the environment variable; the cases then change the file directly and
  // rely on the path staying the same.
  doc.write(nlohmann::json::object());
  for (const Case& c : cases) {
    c.make();
    // A new holder for each case starts its counts at zero and carries over no failure from the
    // case before.
    Holder holder;
    EXPECT_EQ(holder.manager.getLibrary(), nullptr) << c.name;
    EXPECT_EQ(holder.opens, c.opens) << c.name;
    EXPECT_EQ(holder.pauses.size(), static_cast<size_t>(c.opens - 1)) << c.name;
    EXPECT_NE(holder.manager.openingFailure().find(c.reason), std::string::npos) << holder.manager.openingFailure();
    holder.manager.reset();
    EXPECT_EQ(holder.manager.openingFailure(), "") << c.name;
  }
  std::filesystem::remove(doc.folder() / "library.json");
  doc.write({{"tracks", {song(1, "A")}}});
  Holder holder;
  EXPECT_NE(holder.manager.getLibrary(), nullptr);
  EXPECT_EQ(holder.manager.openingFailure(), "");
}

TEST(LibraryManager, NoLibraryLogsOnlyOnTheFirstPlaylistRequest) {
  LibraryDocument doc;
  doc.write({{"testHooks", {{"failOpen", true}}}});
  Holder holder;
  testing::internal::CaptureStderr();
  EXPECT_EQ(holder.manager.getPlaylists(), nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[ERROR] Error: libraryInstance is null during playlist initialization"), std::string::npos);
  // A second capture holds only what the repeated request writes, so an empty text shows that the
  // error is not logged again.
  testing::internal::CaptureStderr();
  EXPECT_EQ(holder.manager.getPlaylists(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LibraryManager, NilMediaItemsWarnTwiceThenOnce) {
  LibraryDocument doc;
  // A JSON null stands for a missing array, which reaches the holder as a null pointer and not as
  // an empty list.
  doc.write({{"tracks", nullptr}});
  Holder holder;
  testing::internal::CaptureStderr();
  EXPECT_EQ(holder.manager.getMediaItems(), nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Warning: libraryInstance.allMediaItems returned nil during initialization\n"),
            std::string::npos);
  // Both warnings come from the one first request; the later request gives only this one.
  EXPECT_NE(out.find("[WARN] Warning: libraryInstance.allMediaItems returned nil\n"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(holder.manager.getMediaItems(), nullptr);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("during initialization"), std::string::npos);
  EXPECT_NE(out.find("Warning: libraryInstance.allMediaItems returned nil\n"), std::string::npos);
}

TEST(LibraryManager, ResetOnAFreshHolderChangesNothing) {
  LibraryDocument doc;
  doc.write({{"tracks", {song(1, "A")}}});
  Holder holder;
  holder.manager.reset();
  // Neither making the holder nor resetting it opens anything; the request for media items below
  // does the one opening.
  EXPECT_EQ(holder.opens, 0);
  EXPECT_EQ(holder.manager.getMediaItems()->elements.size(), 1u);
  EXPECT_EQ(holder.opens, 1);
}

}  // namespace orchardine
