/*
 * Opens libraries from JSON documents on disk and checks what reading, searching, artwork lookup
 * and text folding make of them. A test writes its document into the temporary folder of a
 * LibraryDocument, and the opening finds it through an environment variable, so that variable is
 * state shared by the whole process. Opening gives either a library or null with an error filled
 * in. Items, playlists and filtered arrays then refer to objects owned by that library.
 */
#include "MediaLibrary.h"

#include "LibraryDocument.h"
#include "TextFolding.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <fstream>

namespace orchardine::platform {

using orchardine::test::LibraryDocument;
using orchardine::test::song;

namespace {

// The path is not a parameter: it comes from the environment variable, which must be set before
// the call. On failure the result is null and the reason is left in error.
std::shared_ptr<const Library> open(std::optional<LibraryError>& error) {
  return Library::libraryWithAPIVersion("1.0", error);
}

// A missing element shows as <nil> and an item without a title as an empty string, so the two stay
// apart in comparisons.
std::vector<std::string> titles(const MediaItemArray& items) {
  std::vector<std::string> out;
  for (const MediaItem* item : items->elements) out.emplace_back(item ? item->title.value_or("") : "<nil>");
  return out;
}

}  // namespace

TEST(TextFolding, FoldsCaseAndAccents) {
  // Accents must go whether they are part of the letter or a separate combining mark: the last but
  // one text spells é both ways and still folds to "ete". A folding may also lengthen the text, as
  // ß becomes "ss".
  const std::pair<const char*, const char*> cases[] = {
      {"Éclair", "eclair"}, {"ECLAIR", "eclair"}, {"Ça Plane Pour Moi", "ca plane pour moi"},
      {"Straße", "strasse"}, {"Ångström", "angstrom"}, {"e\xCC\x81t\xC3\xA9", "ete"}, {"", ""}};
  for (const auto& [text, folded] : cases) EXPECT_EQ(foldForSearch(text), folded) << text;
}

// The folding looked up code point by code point must be ICU's folding of
// the whole text, for every code point of the Basic Multilingual Plane
// between other letters and in the texts where neighbours matter.
TEST(TextFolding, LookedUpFoldingIsTheWholeTextFolding) {
  for (UChar32 c = 0x80; c <= 0xffff; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
    if (c >= 0xd800 && c <= 0xdfff) continue;
    std::string text = "Ab";
    // toUTF8String appends, so the code point lands between "Ab" and "Éd".
    icu::UnicodeString(c).toUTF8String(text);
    text += "\xC3\x89d";  // "Éd"
    // ASSERT ends the test at the first difference; EXPECT could print tens of thousands.
    ASSERT_EQ(foldForSearch(text), foldWholeText(text)) << std::hex << c;
  }
  // Two of these are malformed UTF-8, which both foldings must treat alike: C3 followed by a plain
  // bracket, and F0 9F, the first half of a four-byte sequence.
  const char* texts[] = {"Ἀρχή", "e\xCC\x81te\xCC\x81", "\xE0\xBD\xB3\xE0\xBD\xB1\xE0\xBE\x80", "한국어",
                         "🔥 Heat 𝐀", "İstanbul ǅ ﬃ", "a\xC3(b", "\xF0\x9F", "Ελληνικά ΣΊΣΥΦΟΣ", "\xD9\x8E\xD9\x90"};
  for (const char* text : texts) EXPECT_EQ(foldForSearch(text), foldWholeText(text)) << text;
}

TEST(MediaLibrary, OpeningFailsWithAReason) {
  LibraryDocument doc;
  std::optional<LibraryError> error;
  // Code 1 stands for no document named, 2 for a named file that does not exist, and 3 for a file
  // that is not valid JSON.
  unsetenv(kLibraryDocumentVariable);
  EXPECT_EQ(open(error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);

  setenv(kLibraryDocumentVariable, (doc.folder() / "missing.json").c_str(), 1);
  EXPECT_EQ(open(error), nullptr);
  EXPECT_EQ(error->code, 2);

  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the opening reads it.
  std::ofstream(doc.folder() / "broken.json") << "{\"tracks\": [";
  setenv(kLibraryDocumentVariable, (doc.folder() / "broken.json").c_str(), 1);
  EXPECT_EQ(open(error), nullptr);
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->domain, "OrchardineLibraryDocument");

  // Writing through doc also points the variable back at its own file, away from broken.json. The
  // text given to the failOpen hook comes back as the description of the error.
  doc.write({{"tracks", nlohmann::json::array()}, {"testHooks", {{"failOpen", "refused for the test"}}}});
  EXPECT_EQ(open(error), nullptr);
  EXPECT_EQ(error->localizedDescription, "refused for the test");
}

TEST(MediaLibrary, ReadsItemsWithMissingValues) {
  LibraryDocument doc;
  // The second track is null and stays in the list as a null element, so the positions of the
  // others do not shift. The third gives its id as a string, and has an artist whose name is null.
  doc.write({{"tracks",
              {song(7, "Full", {{"artist", {{"name", "Someone"}}},
                                {"album", {{"title", "Record"}}},
                                {"location", "music/full.mp3"},
                                {"addedDate", 1.5}}),
               nullptr,
               {{"title", nullptr}, {"artist", {{"name", nullptr}}}, {"persistentID", "18446744073709551615"}}}},
             {"playlists", {{{"persistentID", 1}, {"name", "Mix"}, {"items", {7, 999, nullptr}}},
                            {{"persistentID", 2}, {"parentID", 1}, {"items", nullptr}}}}});
  std::optional<LibraryError> error;
  const auto library = open(error);
  ASSERT_NE(library, nullptr) << error->localizedDescription;
  const auto items = library->allMediaItems();
  ASSERT_EQ(items->elements.size(), 3u);
  const MediaItem& full = *items->elements[0];
  EXPECT_EQ(full.artist->name, "Someone");
  // A relative location is resolved against the folder of the document, not the working directory.
  EXPECT_EQ(full.location, (doc.folder() / "music/full.mp3").string());
  EXPECT_EQ(full.addedDate, 1.5);
  EXPECT_EQ(items->elements[1], nullptr);
  const MediaItem& bare = *items->elements[2];
  EXPECT_FALSE(bare.title);
  // A null name leaves the artist present but nameless, which differs from a track with no artist.
  ASSERT_TRUE(bare.artist);
  EXPECT_FALSE(bare.artist->name);
  // 18446744073709551615 is the largest 64-bit value. It must arrive exactly, which a detour
  // through a double would not allow.
  EXPECT_EQ(bare.persistentID, UINT64_MAX);
  EXPECT_FALSE(bare.location);

  const auto playlists = library->allPlaylists();
  ASSERT_EQ(playlists->elements.size(), 2u);
  // An unknown id is left out; a null entry is a missing element.
  ASSERT_EQ(playlists->elements[0]->items->elements.size(), 2u);
  // Compares addresses: a playlist refers to the same item objects as the full list and holds no
  // copies.
  EXPECT_EQ(playlists->elements[0]->items->elements[0], &full);
  EXPECT_EQ(playlists->elements[0]->items->elements[1], nullptr);
  EXPECT_EQ(playlists->elements[1]->parentID, 1u);
  // Null items stay a null array, so callers must check before they use it.
  EXPECT_EQ(playlists->elements[1]->items, nullptr);
}

TEST(MediaLibrary, SearchFilterMatchesFoldedTitleArtistOrAlbumOfSongsOnly) {
  LibraryDocument doc;
  doc.write({{"tracks",
              {song(1, "CAFÉ DEL MAR"), song(2, "Other", {{"artist", {{"name", "Café Tacvba"}}}}),
               song(3, "Third", {{"album", {{"title", "Le Café"}}}}), song(4, "Cafe Podcast", {{"mediaKind", 4}}),
               song(5, "Unrelated"), nullptr}}});
  std::optional<LibraryError> error;
  const auto library = open(error);
  ASSERT_NE(library, nullptr);
  // Tracks 1, 2 and 3 match by title, artist and album in turn. Track 4 matches by title but is of
  // another media kind, and the null element is passed over.
  const auto found = filterSongsMatching(library->allMediaItems(), "cafe");
  EXPECT_EQ(titles(found), (std::vector<std::string>{"CAFÉ DEL MAR", "Other", "Third"}));
  // A combining accent alone folds to nothing. Such a query finds no songs, although an empty text
  // is contained in every title.
  EXPECT_TRUE(filterSongsMatching(library->allMediaItems(), "\xCC\x81")->elements.empty());
  EXPECT_EQ(filterByMediaKind(library->allMediaItems(), 4)->elements.size(), 1u);
  // A null array comes back as null, not as an empty result.
  EXPECT_EQ(filterSongsMatching(nullptr, "cafe"), nullptr);
}

// Large documents are read on several threads from guessed element starts:
// strings that look like element boundaries, missing and non-object
// elements, and a repeated id must come out as a plain parse reads them, and
// damage deep inside must still fail the opening.
TEST(MediaLibrary, LargeDocumentsReadAsTheyStand) {
  constexpr size_t kTracks = 40000;
  nlohmann::json tracks = nlohmann::json::array();
  std::vector<std::optional<std::string>> expected;
  for (size_t i = 0; i < kTracks; ++i) {
    // Holds at 5, 1002, 1999 and so on, so odd and even take turns: null at 5, a string at 1002.
    // Both must be read as missing elements. The song for the same i is still added after the
    // hole, so every id from 1000 to 40999 exists and the playlists below lose no member. With 41
    // holes the list has 40041 elements.
    if (i % 997 == 5) {
      tracks.push_back(i % 2 ? nlohmann::json(nullptr) : nlohmann::json("},{\"title\":\"fake\"}"));
      expected.push_back(std::nullopt);
    }
    // Every third title holds a quote, braces and a backslash, so a guess that lands inside it
    // sees what looks like the start of an element.
    const std::string title = (i % 3 ? "Title " : "T\"},{\"x\": {\\") + std::to_string(i);
    // The filler of 320 characters brings the tracks to about 12.8 million bytes by itself, most
    // of the size asserted below.
    tracks.push_back(song(1000 + i, title, {{"comment", std::string(320, i % 2 ? '}' : ',') + "},{\"a\":[{}]}"},
                                            {"nested", {{{"b", {{{"c", "},{"}}}}}}}}));
    expected.push_back(title);
  }
  tracks.push_back(song(1000, "Same id as the first"));  // left out: the first of an id is kept
  nlohmann::json playlists = {{{"persistentID", 1}, {"items", {1000, 1000 + kTracks - 1}}}};
  // Enough members that several threads share the playlists.
  constexpr size_t kMembers = 5000;
  for (size_t p = 2; p < 12; ++p) {
    nlohmann::json items = nlohmann::json::array();
    // Ids are written as strings here and as numbers in the first playlist; both forms must find
    // their track.
    for (size_t k = 0; k < kMembers; ++k) items.push_back(std::to_string(1000 + (p * 7919 + k * 13) % kTracks));
    playlists.push_back({{"persistentID", p}, {"items", items}});
  }
  LibraryDocument doc;
  // The second "tracks" key sits one level down and is null. It must not be taken for the list at
  // the top level.
  doc.write({{"playlists", playlists}, {"tracks", tracks}, {"after", {{"tracks", nullptr}}}});
  // Large enough to be read in several parts at once.
  ASSERT_GT(std::filesystem::file_size(doc.folder() / "library.json"), size_t(16) << 20);

  std::optional<LibraryError> error;
  const auto library = open(error);
  ASSERT_NE(library, nullptr) << error->localizedDescription;
  const auto items = library->allMediaItems();
  // The repeated id leaves no element behind, not even a null one, so the count matches without
  // it.
  ASSERT_EQ(items->elements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const MediaItem* item = items->elements[i];
    ASSERT_EQ(item != nullptr, expected[i].has_value()) << i;
    if (item) {
      ASSERT_EQ(item->title, expected[i]) << i;
    }
  }
  EXPECT_EQ(library->duplicateIds().trackIds, std::vector<uint64_t>{1000});
  const auto& lists = library->allPlaylists()->elements;
  ASSERT_EQ(lists.size(), 11u);
  for (size_t p = 1; p < lists.size(); ++p) {
    const auto& listed = lists[p]->items->elements;
    ASSERT_EQ(listed.size(), kMembers);
    for (size_t k = 0; k < kMembers; ++k) {
      // The list at index p has the id p + 1, hence the shift in the formula. For p = 1 and k = 0
      // the member is 1000 + 2 * 7919 = 16838.
      ASSERT_EQ(listed[k]->persistentID, 1000 + ((p + 1) * 7919 + k * 13) % kTracks) << p << " " << k;
    }
  }
  const auto& members = lists[0]->items->elements;
  ASSERT_EQ(members.size(), 2u);
  // Id 1000 must lead to the first track that has it, not to the one added at the end.
  EXPECT_EQ(members[0], items->elements[0]);
  EXPECT_EQ(members[1]->persistentID, 1000 + kTracks - 1);
  // Numbers divisible by three carry the other title, so 3999, 39990, 39993, 39996 and 39999 drop
  // out and six remain.
  EXPECT_EQ(titles(filterSongsMatching(items, "TITLE 3999")),
            (std::vector<std::string>{"Title 39991", "Title 39992", "Title 39994", "Title 39995", "Title 39997", "Title 39998"}));

  const std::string text = [&] {
    std::ifstream in(doc.folder() / "library.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // 39998 is not divisible by three, so its title has the plain form. It lies near the end of the
  // text, far from where reading starts.
  const size_t late = text.find("Title " + std::to_string(kTracks - 2));
  ASSERT_NE(late, std::string::npos);
  const std::pair<std::string, std::string> damages[] = {
      {"invalid UTF-8", std::string(1, '\xFF')}, {"a bare control character", std::string(1, '\x01')}};
  for (const auto& [name, bytes] : damages) {
    std::string damaged = text;
    // Only the "i" of "Title" is replaced, by a single byte. Length and structure stay as they
    // were, so the opening can fail only by checking the contents of the string.
    damaged.replace(late + 1, 1, bytes);
    std::ofstream(doc.folder() / "damaged.json", std::ios::binary) << damaged;
    setenv(kLibraryDocumentVariable, (doc.folder() / "damaged.json").c_str(), 1);
    EXPECT_EQ(open(error), nullptr) << name;
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->code, 3) << name;
  }
}

TEST(MediaLibrary, ArtworkAndFileAddresses) {
  LibraryDocument doc;
  // The length is given because the bytes include a zero, at which a plain C string would end.
  std::ofstream(doc.folder() / "cover.png", std::ios::binary) << std::string("\x89PNG\0\x01", 6);
  std::ofstream(doc.folder() / "empty.png");
  doc.write({{"tracks",
              {song(1, "A", {{"location", "/m/a.mp3"}, {"artwork", "cover.png"}}),
               song(2, "B", {{"location", "/m/b.mp3"}}),
               song(3, "C", {{"location", "/m/c.mp3"}, {"artwork", "empty.png"}})}}});
  std::optional<LibraryError> error;
  const auto library = open(error);
  ASSERT_NE(library, nullptr);
  // The path is normalised before the lookup: /m/x/../a.mp3 finds the track stored as /m/a.mp3.
  const auto art = library->artworkForMediaFile(*fileURLWithPath("/m/x/../a.mp3"));
  ASSERT_NE(art, nullptr);
  std::string why;
  EXPECT_EQ(art->imageData(why), (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));
  // A track without artwork and a path that belongs to no track both give null.
  EXPECT_EQ(library->artworkForMediaFile(*fileURLWithPath("/m/b.mp3")), nullptr);
  EXPECT_EQ(library->artworkForMediaFile(*fileURLWithPath("/m/none.mp3")), nullptr);
  // An empty artwork file is read successfully as zero bytes, which is not the same as a failure.
  EXPECT_EQ(library->artworkForMediaFile(*fileURLWithPath("/m/c.mp3"))->imageData(why), std::vector<uint8_t>());
  EXPECT_FALSE(fileURLWithPath(""));
  // The explicit length keeps the zero byte in the path. File functions would stop at it and open
  // /m/a instead, so no address is made.
  EXPECT_FALSE(fileURLWithPath(std::string("/m/a\0b", 6)));
}

}  // namespace orchardine::platform

namespace orchardine::platform {

TEST(MediaLibrary, ArraysKeepTheLibraryAliveAndNothingMore) {
  orchardine::test::LibraryDocument doc;
  doc.write({{"tracks", {orchardine::test::song(1, "Kept")}}, {"playlists", {{{"persistentID", 3}, {"items", {1}}}}}});
  std::optional<LibraryError> error;
  auto library = Library::libraryWithAPIVersion("1.0", error);
  ASSERT_NE(library, nullptr);
  auto songs = filterByMediaKind(library->allMediaItems(), kMediaKindSong);
  // Watches the storage without owning it: the array returned here is a temporary and is gone
  // after this statement.
  const std::weak_ptr<const void> contents = library->allPlaylists();
  library.reset();
  // The filtered array is now the only owner left, and it must keep the whole library, playlists
  // included.
  ASSERT_FALSE(contents.expired());
  EXPECT_EQ(songs->elements[0]->title, "Kept");
  songs.reset();
  EXPECT_TRUE(contents.expired());
}

}  // namespace orchardine::platform

namespace orchardine::platform {

// What an artwork path may name besides an image: each is refused, with a
// reason naming the file, before anything is read from it. FIFOs and
// /dev/zero, which would block or never end, are tried in child processes
// by the Node tests.
TEST(MediaLibrary, ArtworkFilesThatAreNotImagesAreRefused) {
  orchardine::test::LibraryDocument doc;
  const auto dir = doc.folder();
  std::filesystem::create_directory(dir / "folder.jpg");
  // Makes a file of exactly the given size and returns its path.
  const auto sized = [&](const char* name, uintmax_t size) {
    std::ofstream(dir / name).close();
    std::filesystem::resize_file(dir / name, size);  // sparse: no disk or time spent
    return (dir / name).string();
  };
  struct Case {
    std::string file;
    std::string reason;  // empty: read
  } cases[] = {
      {(dir / "missing.jpg").string(), "No such file or directory"},
      {(dir / "folder.jpg").string(), " is a folder, not a regular file"},
      {sized("over.jpg", kMaxArtworkBytes + 1), " holds 67108865 bytes, more than the 67108864 read for artwork"},
      {sized("at-limit.jpg", kMaxArtworkBytes), ""},
  };
  for (const Case& c : cases) {
    std::string why;
    // Artwork is built straight from the path, so no library or document takes part.
    const auto bytes = Artwork(c.file).imageData(why);
    if (c.reason.empty()) {
      ASSERT_TRUE(bytes) << c.file << ": " << why;
      EXPECT_EQ(bytes->size(), kMaxArtworkBytes);
      // Equal capacity and size show that the buffer was not grown in steps, which could take far
      // more memory than the file.
      EXPECT_EQ(bytes->capacity(), kMaxArtworkBytes) << "read into memory of the file's size";
    } else {
      EXPECT_FALSE(bytes) << c.file;
      // Searching backwards from position 0 can match only there, so this tests that the reason
      // begins with the path.
      EXPECT_EQ(why.rfind(c.file, 0), 0u) << why;
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

}  // namespace orchardine::platform

#include "JsonFault.h"

namespace orchardine::platform {

TEST(JsonText, MendsOnlyWhatOtherReadersTake) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"y": -100000000000000000000})", R"({"y": -1000000000000000000e2})"},
      {R"([18446744073709551615, 18446744073709551616])", R"([18446744073709551615, 184467440737095516e2])"},
      {R"([-9223372036854775808, -9223372036854775809])", R"([-9223372036854775808, -92233720368547758e2])"},
      // Past a double's range: null, which every field reads as absent, in
      // the number's place.
      {R"([1.5e400, 123456789012345678901.5, 1e99999])", R"([null   , 123456789012345678901.5, null   ])"},
      {R"({"a": -1e400,"b":1e308,"c":1.8e308})", R"({"a": null  ,"b":1e308,"c":null   })"},
      {R"({"t": "1e400"})", R"({"t": "1e400"})"},
      {R"({"t": "12345678901234567890123"})", R"({"t": "12345678901234567890123"})"},
      {R"(["\udc80", "a\uD800b", "\ud83c\udfb5", "\\udc80", "\"\udbff"])",
       R"(["\ufffd", "a\ufffdb", "\ud83c\udfb5", "\\udc80", "\"\ufffd"])"},
      {R"(["\udc80\ud800"])", R"(["\ufffd\ufffd"])"},
  };
  for (const auto& [before, after] : cases) {
    std::string text = before;
    // The result tells whether anything was changed, so it must be false for the texts that stay
    // the same.
    EXPECT_EQ(mendValuesOtherReadersTake(text.data(), text.size()), before != after) << before;
    EXPECT_EQ(text, after);
  }
}

}  // namespace orchardine::platform
