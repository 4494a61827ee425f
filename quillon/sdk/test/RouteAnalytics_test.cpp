// Route analytics: which page kinds, ids and tracks each observed GET gives,
// and the history its thread keeps.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dudovozi/route_analytics.h"

using namespace dudovozi::analytics;

// The path decides the type and the id, the body the tracks. Catalog and curation bodies list them
// under results by id, search bodies by track_id under data, or under tracks.data for search_all.
// A body without the expected list gives no route, but an empty array for search_tracks gives a
// route with no tracks.
TEST(RouteAnalytics, RoutesFromPathsAndBodies) {
    // Only whole-number ids count: the entry without an id and the one with the string "3" are
    // passed over, leaving {1, 2}.
    const std::string results12 = R"({"results":[{"id":1},{"id":2},{"name":"no id"},{"id":"3"}]})";
    struct Case {
        std::string path;
        std::string body;
        bool found;
        source_item_type type;
        // A catalog path without a number gives -1, while search routes carry 0.
        int64_t id;
        std::set<int64_t> tracks;
    } cases[] = {
        {"/catalog/releases/42/tracks/", results12, true, catalog_releases, 42, {1, 2}},
        {"/catalog/genres/5/top/100/", results12, true, catalog_genres, 5, {1, 2}},
        {"/catalog/whatever/7/", results12, true, catalog_artists, 7, {1, 2}},
        {"/catalog/charts/", results12, true, catalog_charts, -1, {1, 2}},
        {"/catalog/tracks/12abc/", results12, true, catalog_tracks, 12, {1, 2}},
        {"/catalog/labels/9/", R"({"data":[{"id":1}]})", false, unknown, -1, {}},
        {"/catalog/labels/9/", "not json", false, unknown, -1, {}},
        {"/curation/playlists/31/tracks/", results12, true, curation_playlists, 31, {1, 2}},
        {"<@base>/search/v1/tracks", R"({"data":[{"track_id":8},{"track_id":9},{"id":10}]})", true, search_tracks, 0,
         {8, 9}},
        {"<@base>/search/v1/all", R"({"tracks":{"data":[{"track_id":4}]},"data":[{"track_id":5}]})", true,
         search_all, 0, {4}},
        {"<@base>/search/v1/all/tracks", R"({"tracks":{"data":[{"track_id":4}]}})", true, search_all, 0, {4}},
        {"<@base>/search/v1/releases", R"({"data":[{"tracks":[{"track_id":6},{"track_id":7}]},{"tracks":[]}]})",
         true, search_releases, 0, {6, 7}},
        {"<@base>/search/v1/tracks", "[]", true, search_tracks, 0, {}},
        {"<@base>/search/v1/artists", R"({"data":[{"track_id":8}]})", false, unknown, -1, {}},
        {"/my/playlists/", results12, false, unknown, -1, {}},
    };
    for (const Case& c : cases) {
        std::optional<processed_data> route = check_route(raw_data{c.path, c.body});
        ASSERT_EQ(route.has_value(), c.found) << c.path;
        // An expected miss ends here, because the checks below read through the optional.
        if (!route) continue;
        EXPECT_EQ(route->type, c.type) << c.path;
        EXPECT_EQ(route->origin_url, c.path);
        EXPECT_EQ(route->source_item_id, c.id) << c.path;
        EXPECT_EQ(route->track_ids, c.tracks) << c.path;
    }
}

TEST(RouteAnalytics, IdsAndNames) {
    // The first path segment that starts with a number wins, so 5 is taken and not 100.
    EXPECT_EQ(extract_id_from_url("/catalog/genres/5/top/100/"), 5);
    EXPECT_EQ(extract_id_from_url("/catalog/charts/"), -1);
    EXPECT_EQ(extract_id_from_url("/a/-3x/"), -3);
    // The long number does not fit int64_t, so it is passed over and the next segment gives 4.
    EXPECT_EQ(extract_id_from_url("/a/99999999999999999999/4/"), 4);
    const char* names[] = {"catalog_artists",    "catalog_charts", "catalog_genres", "catalog_labels",
                           "catalog_playlists",  "catalog_releases", "catalog_search", "catalog_tracks",
                           "curation_playlists", "search_all",     "search_tracks",  "search_releases"};
    // The loop index stands for the enum value, so inserting or reordering enumerators breaks this
    // check.
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(source_item_type_to_string(i), names[i]);
    EXPECT_STREQ(source_item_type_to_string(12), "unknown");
    EXPECT_STREQ(source_item_type_to_string(-1), "unknown");
}

TEST(RouteAnalytics, ThreadKeepsNewestRouteFirstAndSkipsEmptyOnes) {
    route_analytics analytics;
    EXPECT_EQ(analytics.search_routes_history(2), std::make_tuple(false, unknown, std::string(), int64_t(-1)));
    analytics.start_thread();
    analytics.add_route_event({"/catalog/releases/42/tracks/", R"({"results":[{"id":1},{"id":2}]})"});
    // Producers on several threads at once, as HTTP workers are.
    std::thread other([&] { analytics.add_route_event({"/my/playlists/", R"({"results":[{"id":2}]})"}); });
    // Joining here makes sure this event has been added before the two that follow.
    other.join();
    analytics.add_route_event({"/catalog/charts/", R"({"results":[]})"});
    analytics.add_route_event({"/catalog/playlists/77/tracks/", R"({"results":[{"id":2}]})"});
    std::tuple<bool, source_item_type, std::string, int64_t> found;
    // Events are handled on another thread, so the test polls for about five seconds at most. It
    // cannot stop at the first hit: track 2 is also in release 42, which may be found before the
    // playlist has been handled.
    for (int i = 0; i < 1000; ++i) {
        found = analytics.search_routes_history(2);
        if (std::get<1>(found) == catalog_playlists) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(found, std::make_tuple(true, catalog_playlists, std::string("/catalog/playlists/77/tracks/"),
                                     int64_t(77)));
    // Track 1 is only in the older release, so the search has to go past the newer playlist.
    EXPECT_EQ(analytics.search_routes_history(1),
              std::make_tuple(true, catalog_releases, std::string("/catalog/releases/42/tracks/"), int64_t(42)));
    analytics.stop_thread();
    EXPECT_FALSE(analytics.running());
}
