/*
 * Runs the track queries and library tasks against small documents, in the way a caller would. A
 * page carries limit and offset in and the results out, and failures are recorded in an Errors
 * object instead of being thrown. The manager in the Holder keeps the library open between calls,
 * so a rewritten document counts only once the library is loaded again.
 */
#include "TrackQueries.h"

#include "Holder.h"
#include "LibraryDocument.h"
#include "LibraryTasks.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orchardine {

using test::Errors;
using test::Holder;
using test::LibraryDocument;
using test::song;

namespace {

// 25 songs (ids 1..25) and 5 podcasts, in one playlist together.
nlohmann::json mixedLibrary() {
  // Ids follow the position, so the track at index 0 has id 1 and results can be checked by id
  // alone.
  nlohmann::json tracks = nlohmann::json::array();
  nlohmann::json all = nlohmann::json::array();
  for (int i = 1; i <= 30; ++i) {
    tracks.push_back(song(i, "Song " + std::to_string(i), {{"mediaKind", i <= 25 ? 2 : 4}}));
    all.push_back(i);
  }
  return {{"tracks", tracks},
          {"playlists", {{{"persistentID", 100}, {"name", "All"}, {"items", all}},
                         {{"persistentID", 101}, {"name", "Empty"}, {"items", nlohmann::json::array()}}}}};
}

std::vector<std::string> ids(const TrackPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.results) out.push_back(r.persistentID);
  return out;
}

}  // namespace

TEST(TrackQueries, PagingOfAllTracks) {
  LibraryDocument doc;
  doc.write(mixedLibrary());
  struct Case {
    int32_t limit, offset;
    size_t size;
    const char* first;
    bool beyond;
  };
  // Only the 25 songs are paged. Offset 20 leaves 5 of the 10 asked for, offset 24 leaves the last
  // one, and offset 25 is already past the end. A limit of 0 gives an empty page and the same
  // message, even at offset 0.
  const Case cases[] = {{10, 20, 5, "21", false}, {10, 0, 10, "1", false}, {10, 25, 0, nullptr, true},
                        {0, 0, 0, nullptr, true},  {100, 24, 1, "25", false}};
  Holder holder;
  for (const Case& c : cases) {
    TrackPage page;
    page.limit = c.limit;
    page.offset = c.offset;
    Errors errors;
    testing::internal::CaptureStderr();
    getAllTracks(holder.manager, errors, page);
    const std::string out = testing::internal::GetCapturedStderr();
    // An offset past the end is only logged; it is not an error for the caller.
    EXPECT_TRUE(errors.recorded.empty());
    ASSERT_EQ(page.results.size(), c.size) << c.limit << "/" << c.offset;
    if (c.first != nullptr) {
      EXPECT_EQ(page.results.front().persistentID, c.first);
    }
    EXPECT_EQ(out.find("Offset beyond available tracks") != std::string::npos, c.beyond) << out;
  }
}

TEST(TrackQueries, PaginationErrorsAndLargeLimits) {
  LibraryDocument doc;
  doc.write(mixedLibrary());
  Holder holder;
  Errors errors;
  // Both values are negative, yet one error is recorded: the limit is checked first and ends the
  // validation.
  EXPECT_FALSE(validatePagination(errors, -1, -1));
  ASSERT_EQ(errors.recorded.size(), 1u);
  EXPECT_EQ(errors.recorded[0].message, "Limit cannot be negative");
  EXPECT_EQ(errors.recorded[0].details, "Provided limit: -1");
  // A limit of 0 passes, so the error is about the offset.
  EXPECT_FALSE(validatePagination(errors, 0, -3));
  EXPECT_EQ(errors.recorded[1].details, "Provided offset: -3");
  // The warning begins just above 50000. Both limits are accepted, as the message is only advice.
  for (const int32_t limit : {50000, 50001}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validatePagination(errors, limit, 0));
    const bool warned = testing::internal::GetCapturedStderr().find(
                            "Large limit requested: 50001. Consider using pagination for better performance.") !=
                        std::string::npos;
    EXPECT_EQ(warned, limit == 50001);
  }
}

TEST(TrackQueries, SearchAndPlaylistItems) {
  LibraryDocument doc;
  doc.write(mixedLibrary());
  Holder holder;
  {
    TrackPage page;
    Errors errors;
    searchTracks(holder.manager, errors, "SONG 2", page);  // 2, 20..25; podcasts 26..30 never match
    EXPECT_EQ(ids(page), (std::vector<std::string>{"2", "20", "21", "22", "23", "24", "25"}));
  }
  {
    TrackPage page;
    Errors errors;
    searchTracks(holder.manager, errors, "", page);
    ASSERT_EQ(errors.recorded.size(), 1u);
    EXPECT_EQ(errors.recorded[0].message, "Search query cannot be empty");
  }
  {
    // Offset 24 starts at the 25th member, the last song, and the page runs on into the podcasts.
    TrackPage page;
    page.offset = 24;
    page.limit = 3;
    Errors errors;
    getPlaylistItems(holder.manager, errors, "100", page);  // every media kind
    EXPECT_EQ(ids(page), (std::vector<std::string>{"25", "26", "27"}));
  }
  struct Failure {
    std::string id;
    int32_t code;
    std::string message, details;
  };
  // Ids are compared as text: "0100" does not find playlist 100, although the numbers are equal.
  for (const Failure& f : {Failure{"", 2000, "Playlist ID cannot be empty", ""},
                           Failure{"999", 2001, "Playlist not found", "No playlist found with ID: 999"},
                           Failure{"0100", 2001, "Playlist not found", "No playlist found with ID: 0100"}}) {
    TrackPage page;
    Errors errors;
    getPlaylistItems(holder.manager, errors, f.id, page);
    ASSERT_EQ(errors.recorded.size(), 1u) << f.id;
    EXPECT_EQ(errors.recorded[0].code, f.code);
    EXPECT_EQ(errors.recorded[0].message, f.message);
    EXPECT_EQ(errors.recorded[0].details, f.details);
  }
  TrackPage page;
  Errors errors;
  // An empty playlist is found and gives an empty page without an error, unlike an unknown id.
  getPlaylistItems(holder.manager, errors, "101", page);
  EXPECT_TRUE(errors.recorded.empty());
  EXPECT_TRUE(page.results.empty());
}

TEST(LibraryTasks, CountPlaylistsArtworkAndUnavailableLibrary) {
  LibraryDocument doc;
  std::ofstream(doc.folder() / "a.jpg", std::ios::binary) << "\xff\xd8";
  nlohmann::json library = mixedLibrary();
  // Only this track gets a location and artwork, so the second artwork request below must fail.
  library["tracks"][0]["location"] = "/m/1.mp3";
  library["tracks"][0]["artwork"] = "a.jpg";
  doc.write(library);
  Holder holder;
  Errors errors;
  // Counts songs only, whereas the playlist's own count below includes the five podcasts.
  EXPECT_EQ(countAllTracks(holder.manager, errors), 25);
  PlaylistList list;
  getPlaylists(holder.manager, errors, list);
  ASSERT_EQ(list.playlists.size(), 2u);
  EXPECT_EQ(list.playlists[0].itemCount, 30);
  ArtworkResult art;
  getArtwork(holder.manager, errors, "/m/1.mp3", art);
  EXPECT_EQ(art.artworkData, (std::vector<uint8_t>{0xff, 0xd8}));
  EXPECT_TRUE(errors.recorded.empty());
  ArtworkResult none;
  // No track has this location. The error gives the path in its details.
  getArtwork(holder.manager, errors, "/m/2.mp3", none);
  ASSERT_EQ(errors.recorded.size(), 1u);
  EXPECT_EQ(errors.recorded[0].code, 6000);
  EXPECT_EQ(errors.recorded[0].details, "/m/2.mp3");

  // Reloading works while the document is still good. After it is rewritten with failOpen, the
  // next load fails and leaves no library behind.
  EXPECT_TRUE(reloadData(holder.manager, errors));
  doc.write({{"testHooks", {{"failOpen", true}}}});
  Errors failed;
  EXPECT_FALSE(preLoadLibrary(holder.manager, failed));
  // Without a library the count is 0, the same as for an empty one, so only the recorded error
  // tells them apart.
  EXPECT_EQ(countAllTracks(holder.manager, failed), 0);
  getArtwork(holder.manager, failed, "", none);
  // Each of the three calls adds one error, in the order of the calls.
  ASSERT_EQ(failed.recorded.size(), 3u);
  EXPECT_EQ(failed.recorded[0].message, "Failed to initialize iTunes library");
  EXPECT_EQ(failed.recorded[1].message, "iTunes library not initialized");
  EXPECT_EQ(failed.recorded[2].code, 1000);
}

}  // namespace orchardine
