/*
 * Pins down the SDK's small text helpers: JSON parsing, cutting the API address off a URL, suffix
 * and lower-case helpers, and the artist line printed from a track's JSON. The tests share no
 * state. Their expected values also fix edge cases such as empty input, bytes outside ASCII and a
 * buffer too short for the text.
 */
#include "dudovozi/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace util = dudovozi::util;

namespace {

TEST(Util, ParseJsonWantsOneWholeValue) {
    EXPECT_TRUE(util::parse_json("{\"a\":[1]}\n"));
    EXPECT_FALSE(util::parse_json("{\"a\":"));
    EXPECT_FALSE(util::parse_json("{} trailing"));
    EXPECT_FALSE(util::parse_json(nullptr));
}

TEST(Util, RemovedApiUrlTable) {
    const char* api = "https://api.example.test/v4";
    struct Case {
        const char* url;
        const char* rest;
    } cases[] = {
        {"https://api.example.test/v4/my/playlists/?page=2", "/my/playlists/?page=2"},
        {"api.example.test/v4/catalog/tracks/?page=3", "/catalog/tracks/?page=3"},
        {"https://other.test/v4/x", "https://other.test/v4/x"},
        {"https://api.example.test/v4", ""},
        {"short", "short"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const char* rest = util::get_removed_api_url(c.url, api);
        EXPECT_STREQ(rest, c.rest);
        // The result must point into the string passed in, at its terminator at the latest, so a
        // copy fails here even when its text matches.
        EXPECT_GE(rest, c.url);
        EXPECT_LE(rest, c.url + strlen(c.url));
    }
    // An API URL of 8 bytes or less is only ever matched whole.
    EXPECT_STREQ(util::get_removed_api_url("abcdefgh/x", "12345678"), "abcdefgh/x");
    EXPECT_STREQ(util::get_removed_api_url("12345678/x", "12345678"), "/x");
}

TEST(Util, TextHelpers) {
    EXPECT_TRUE(util::ends_with("track.mp3", ".mp3"));
    EXPECT_TRUE(util::ends_with("x", ""));
    EXPECT_FALSE(util::ends_with("mp3", ".mp3"));
    EXPECT_FALSE(util::ends_with("track.MP3", ".mp3"));
    // The bytes C3 89 are one upper-case letter in UTF-8; only A to Z may change, so both must
    // come out as they went in.
    std::string text = "MiXeD 123 \xC3\x89";
    EXPECT_EQ(util::to_lower_copy(text), "mixed 123 \xC3\x89");
    EXPECT_EQ(text, "MiXeD 123 \xC3\x89");
    util::to_lower(text);
    EXPECT_EQ(text, "mixed 123 \xC3\x89");
}

TEST(Util, PrintTrackArtists) {
    // Entries with an empty name, no name or a name that starts with a non-ASCII byte are left out
    // without doubling the separator.
    auto track = util::parse_json(
        "{\"artists\":[{\"name\":\"Alpha\"},{\"name\":\"\"},{\"id\":3},{\"name\":\"Beta\"},"
        "{\"name\":\"\xC3\x89psilon\"},{\"name\":\"Gamma\"}]}");
    ASSERT_TRUE(track);
    char buffer[64];
    dudovozi::printTrackArtists(buffer, sizeof buffer, track.get());
    EXPECT_STREQ(buffer, "Alpha, Beta, Gamma");
    // Nine characters and the terminator fill the ten bytes, so the list is cut inside the second
    // printed name.
    char small[10];
    dudovozi::printTrackArtists(small, sizeof small, track.get());
    EXPECT_STREQ(small, "Alpha, Be");
    auto skippedFirst = util::parse_json("{\"artists\":[{\"name\":\"\"},{\"name\":\"Solo\"}]}");
    dudovozi::printTrackArtists(buffer, sizeof buffer, skippedFirst.get());
    EXPECT_STREQ(buffer, ", Solo");
    auto none = util::parse_json("{\"title\":\"x\"}");
    dudovozi::printTrackArtists(buffer, sizeof buffer, none.get());
    EXPECT_STREQ(buffer, "");
}

}  // namespace
