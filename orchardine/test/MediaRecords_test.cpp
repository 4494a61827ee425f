/*
 * Checks how library objects become plain records. A Holder supplies the manager, which reads the
 * library and keeps one cache for items and one for playlists, keyed by persistent id. Conversion
 * looks in the cache first and stores what it builds there, so a record can outlive changes to its
 * object until the manager is reset. Array conversions log to stderr when the array or an element
 * is null.
 */
#include "MediaRecords.h"

#include "Holder.h"
#include "LibraryDocument.h"

#include <gtest/gtest.h>

namespace orchardine {

using test::Holder;
using test::LibraryDocument;
using test::song;

TEST(MediaRecords, ConvertsEveryFieldAndDefaults) {
  LibraryDocument doc;
  // The total time is 2^32 + 5 on purpose: the record keeps the low 32 bits, which is 5. Flags may
  // be given as booleans or as numbers.
  doc.write({{"tracks",
              {song(42, "Title", {{"genre", "Techno"}, {"artist", {{"name", "Artist"}}}, {"location", "/m/t.mp3"},
                                  {"beatsPerMinute", 128}, {"rating", 80}, {"totalTime", 4294967296LL + 5},
                                  {"year", 2021}, {"hasArtworkAvailable", true}, {"isDRMProtected", 1},
                                  {"isCloud", false}, {"addedDate", 1}, {"modifiedDate", 2.5},
                                  {"releaseDate", -86400}}),
               {{"title", "Bare"}}}}});
  Holder holder;
  const auto items = holder.manager.getMediaItems();
  const auto records = convertToMediaItemsData(holder.manager, items);
  ASSERT_EQ(records.size(), 2u);
  // The values follow the order of the record's fields. Dates go from seconds to milliseconds, so
  // 2.5 becomes 2500 and a day before the epoch becomes -86400000.
  MediaItemData expected{"Title", "Techno", "Artist", "/m/t.mp3", "42", 128, 80, 5, 2021,
                         true,    true,     false,    1000.0,     2500.0, -86400000.0};
  EXPECT_EQ(records[0], expected);
  // Apart from its title, a track without values must equal a default record, with an empty id.
  MediaItemData bare;
  bare.title = "Bare";
  EXPECT_EQ(records[1], bare);
}

TEST(MediaRecords, CachesByPersistentIdButNotWithoutOne) {
  LibraryDocument doc;
  // Two tracks and two playlists have no id. Were they cached under the empty string, the second
  // of each would come back as a copy of the first.
  doc.write({{"tracks", {song(1, "First"), {{"title", "No id A"}}, {{"title", "No id B"}}}},
             {"playlists", {{{"name", "P no id"}}, {{"name", "Q no id"}}, {{"persistentID", 9}, {"name", "R"}}}}});
  Holder holder;
  const auto items = holder.manager.getMediaItems();
  auto records = convertToMediaItemsData(holder.manager, items);
  EXPECT_EQ(records[1].title, "No id A");
  EXPECT_EQ(records[2].title, "No id B");
  // Only the track with id 1 was stored.
  EXPECT_EQ(holder.manager.mediaItemCache.size(), 1u);
  EXPECT_EQ(holder.manager.mediaItemCache.count(""), 0u);

  // A cached record wins over the object until the caches are emptied.
  holder.manager.mediaItemCache["1"].title = "Changed";
  EXPECT_EQ(convertMediaItem(holder.manager, *items->elements[0]).title, "Changed");

  const auto playlists = convertToPlaylistsData(holder.manager, holder.manager.getPlaylists());
  ASSERT_EQ(playlists.size(), 3u);
  EXPECT_EQ(playlists[0].name, "P no id");
  EXPECT_EQ(playlists[1].name, "Q no id");
  EXPECT_EQ(holder.manager.playlistCache.size(), 1u);
  holder.manager.reset();
  EXPECT_TRUE(holder.manager.mediaItemCache.empty());
  EXPECT_TRUE(holder.manager.playlistCache.empty());
}

TEST(MediaRecords, PlaylistParentsAndCounts) {
  LibraryDocument doc;
  doc.write({{"tracks", {song(1, "A"), song(2, "B")}},
             {"playlists",
              {{{"persistentID", 10}, {"name", "Folder"}, {"kind", 1}, {"distinguishedKind", 0}},
               {{"persistentID", 11}, {"name", "Child"}, {"parentID", 10}, {"items", {1, 2}}, {"kind", 2},
                {"distinguishedKind", 4}}}}});
  Holder holder;
  const auto playlists = convertToPlaylistsData(holder.manager, holder.manager.getPlaylists());
  ASSERT_EQ(playlists.size(), 2u);
  // The fields after the parent are item count, kind and distinguished kind. The folder has no
  // items, so its count is 0, and without a parent the optional stays empty rather than holding
  // "0".
  EXPECT_EQ(playlists[0], (PlaylistData{"Folder", "10", std::nullopt, 0, 1, 0}));
  EXPECT_EQ(playlists[1], (PlaylistData{"Child", "11", std::string("10"), 2, 2, 4}));
}

TEST(MediaRecords, NilAndEmptyArraysAndNilElements) {
  // No document is written here: the arrays are built by hand and the manager serves only for its
  // caches.
  Holder holder;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(convertToMediaItemsData(holder.manager, nullptr).empty());
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[WARN] convertToMediaItemsData: Received nil items array\n"), std::string::npos);
  EXPECT_TRUE(convertToPlaylistsData(holder.manager, nullptr).empty());

  auto empty = std::make_shared<platform::ArrayData<platform::MediaItem>>();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(convertToMediaItemsData(holder.manager, empty).empty());
  // An empty array is an ordinary case and stays silent, while a null one is warned about.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  platform::MediaItem item;
  item.title = "Only";
  auto holes = std::make_shared<platform::ArrayData<platform::MediaItem>>();
  // The array holds plain pointers, so item must live as long as it does. The null is left out of
  // the result, and the record at position 0 comes from index 1.
  holes->elements = {nullptr, &item};
  testing::internal::CaptureStderr();
  const auto records = convertToMediaItemsData(holder.manager, holes);
  out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "Only");
  EXPECT_NE(out.find("[WARN] convertToMediaItemsData: Null item at index 0\n"), std::string::npos);
}

}  // namespace orchardine
