// The client's public members against the stand-in service: the shape and
// body of every request they send, what they answer without a user, track
// readers and their quality, the locker and the version.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/client.h"
#include "dudovozi/version.h"

namespace fs = std::filesystem;
using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// Drives a client through its public calls and compares the answers with what the service's log
// holds. Answers reach recorder objects, whose address travels beside the callback as its user
// pointer, so a test waits on its recorder before it reads status or body. Tests that need a user
// sign in through loginWithCode, which empties the log at its end; later counts therefore start
// from zero. Track tests also look into the database in the user's folder. The version test at the
// end needs no client traffic, only the parser and the built-in version text.
class ClientApi : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        // The folder takes the running test's name, so the device id, stored login and database of
        // one test are not picked up by the next.
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // The service is shared between tests, and a script left in place would answer the next one's
    // requests. TearDown also runs after a fatal assertion, which a clear at the end of the test
    // body would not.
    void TearDown() override { service->clearScripts(); }

    // An ASSERT_ in here leaves only this function, not the test that called it. The event's
    // message is added to the failure text because it carries the reason a login was refused.
    void loginWithCode(TestClient& c) {
        c.get().login("test-code");
        ASSERT_TRUE(c.events.waitFor(1));
        ASSERT_EQ(c.events.events()[0].event, LoginSuccess) << c.events.events()[0].message;
        // The sign-in itself sends a token request and a profile request. Dropping them here lets
        // a test expect exactly one request, or none, from the call it makes next.
        service->clearRequests();
    }

    std::string folder;
};

// One signed-in client runs the whole table, and each row must lead to exactly one request. A new
// call is covered by adding a row, but the last check picks a row by its index.
TEST_F(ClientApi, EveryCallSendsItsMethodPathFieldsAndBodyAsTheServiceTakesThem) {
    struct Case {
        const char* name;
        std::function<void(client&, ReportRecorder&)> call;
        const char* method;
        std::string path;  // as the service records it
        // Compared as a map of decoded fields, so their order in the URL does not matter, while a
        // missing or extra field fails. An empty map demands a request without query fields.
        std::map<std::string, std::string> fields;
        // Compared character by character, spaces included: the quality body has blanks inside its
        // braces and the playlist bodies have none. Adding one track sends its id as a string,
        // adding several sends numbers.
        const char* body;
    };
    const auto cb = &ReportRecorder::callback;
    const Case cases[] = {
        {"search tracks", [&](client& c, ReportRecorder& r) { c.search(cb, &r, SearchTracks, "abc", 20, {}); },
         "GET", "/search/v1/tracks", {{"q", "abc"}, {"count", "20"}}, ""},
        {"search releases with parameters",
         [&](client& c, ReportRecorder& r) {
             // The space and the ampersand would break the query apart if sent raw: "a b&c" has to
             // come back as one field q, beside count and the two extra parameters.
             c.search(cb, &r, SearchReleases, "a b&c", 5, {{"page", "2"}, {"genre_id", "5"}});
         },
         "GET", "/search/v1/releases", {{"q", "a b&c"}, {"count", "5"}, {"page", "2"}, {"genre_id", "5"}}, ""},
        {"search labels", [&](client& c, ReportRecorder& r) { c.search(cb, &r, SearchLabels, "x", 1, {}); }, "GET",
         "/search/v1/labels", {{"q", "x"}, {"count", "1"}}, ""},
        {"read quality", [&](client& c, ReportRecorder& r) { c.myStreamingQuality(cb, &r, true, lossless); }, "GET",
         "/v4/my/streaming-quality/", {}, ""},
        {"set quality", [&](client& c, ReportRecorder& r) { c.myStreamingQuality(cb, &r, false, lossless); },
         "PATCH", "/v4/my/streaming-quality/", {}, "{ \"quality\": \"lossless\" }"},
        {"create playlist", [&](client& c, ReportRecorder& r) { c.createPlaylist(cb, &r, "Warm \"up\"\\\n"); },
         "POST", "/v4/my/playlists/", {}, "{\"name\": \"Warm \\\"up\\\"\\\\\\n\"}"},
        {"rename playlist", [&](client& c, ReportRecorder& r) { c.renamePlaylist(cb, &r, 7, "Peak"); }, "PATCH",
         "/v4/my/playlists/7/", {}, "{\"name\": \"Peak\"}"},
        {"add one track", [&](client& c, ReportRecorder& r) { c.addPlaylistTracks(cb, &r, 7, 1003LL); }, "POST",
         "/v4/my/playlists/7/tracks/", {}, "{\"track_id\": \"1003\"}"},
        {"add tracks", [&](client& c, ReportRecorder& r) { c.addPlaylistTracks(cb, &r, 7, std::vector<long long>{1, 2, 3}); },
         "POST", "/v4/my/playlists/7/tracks/bulk/", {}, "{\"track_ids\": [1,2,3]}"},
        {"reorder", [&](client& c, ReportRecorder& r) { c.reorderPlaylistTracks(cb, &r, 7, {{0, 11}, {1, 12}}); },
         "PATCH", "/v4/my/playlists/7/tracks/bulk/", {},
         "{\"items\": [{\"position\":0,\"item_id\":11},{\"position\":1,\"item_id\":12}]}"},
        {"remove one item", [&](client& c, ReportRecorder& r) { c.removePlaylistTracks(cb, &r, 7, 1LL); }, "DELETE",
         "/v4/my/playlists/7/tracks/1/", {}, ""},
        {"remove items",
         [&](client& c, ReportRecorder& r) { c.removePlaylistTracks(cb, &r, 7, std::vector<long long>{2, 3}); },
         "DELETE", "/v4/my/playlists/7/tracks/bulk/", {}, "{\"item_ids\": [2,3]}"},
        {"delete playlist", [&](client& c, ReportRecorder& r) { c.deletePlaylist(cb, &r, 7); }, "DELETE",
         "/v4/my/playlists/7/", {}, ""},
    };
    TestClient c(service->api(), folder);
    loginWithCode(c);
    // The client writes its device id when it is constructed, so the file can be read here and
    // compared with the header of each request below.
    const std::string device = readText(folder + "/d.txt");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Without this the log would still hold the earlier rows' requests, and the size check of
        // one would fail from the second row on.
        service->clearRequests();
        ReportRecorder reports;
        test.call(c.get(), reports);
        ASSERT_TRUE(reports.waitFor(1));
        // The service took the request as well formed.
        EXPECT_EQ(reports.reports()[0].status, query::Success) << reports.reports()[0].text;
        const auto sent = service->requests();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        const auto& record = sent[0];
        EXPECT_EQ(record["method"], test.method);
        EXPECT_EQ(record["path"], test.path);
        EXPECT_EQ(queryFields(record["target"]), test.fields);
        EXPECT_EQ(record["body"], test.body);
        if (*test.body) {
            EXPECT_EQ(StandInService::header(record, "Content-Type"), "application/json");
            // Equality alone would also accept an expected text that is itself malformed; parsing
            // shows that the agreed body is valid JSON.
            EXPECT_TRUE(nlohmann::json::accept(record["body"].get<std::string>()));
        }
        // The token the code grant issued for the user (the stand-in numbers them).
        EXPECT_EQ(StandInService::header(record, "Authorization").rfind("Bearer 4711-access-", 0), 0u);
        EXPECT_EQ(StandInService::header(record, "X-LINK-DEVICE-ID"), device);
        EXPECT_EQ(StandInService::header(record, "User-Agent"), "devadurerur/v2.8.6");
    }
    // The quotation mark reached the service inside the name.
    EXPECT_EQ(nlohmann::json::parse(cases[5].body)["name"], "Warm \"up\"\\\n");
}

// No wait appears in this test: the recorders are read straight after the calls, so an answer that
// came later from another thread would fail the size checks.
TEST_F(ClientApi, WithoutAUserEverythingAnswersAtOnceAndNothingIsSent) {
    TestClient c(service->api(), folder);
    client& sdk = c.get();
    EXPECT_EQ(sdk.getState(), SignedOut);
    EXPECT_FALSE(sdk.goOnline());
    EXPECT_FALSE(sdk.goOffline());
    EXPECT_EQ(sdk.getState(), SignedOut);
    EXPECT_EQ(sdk.getUsername(), "");

    LoadRecorder loads;
    // The refusal comes twice, as a null reader for the caller and as a report to the callback.
    // Code that listens only to the callback still learns that a login is needed.
    EXPECT_EQ(sdk.getTrackReader(&LoadRecorder::callback, &loads, 1001), nullptr);
    EXPECT_EQ(sdk.getTrackReaderForSpecifiedQuality(&LoadRecorder::callback, &loads, 1002, high), nullptr);
    const auto opened = loads.reports();
    ASSERT_EQ(opened.size(), 2u);
    for (const auto& r : opened) {
        EXPECT_EQ(r.status, load::LoginRequired);
        // With no transfer begun, both sizes are -1, which keeps "unknown" apart from a track of
        // zero bytes.
        EXPECT_EQ(r.total, -1);
        EXPECT_EQ(r.downloaded, -1);
        EXPECT_EQ(r.reader, nullptr);
        EXPECT_EQ(r.sdkClient, &sdk);
    }
    EXPECT_EQ(opened[0].track, 1001);

    ReportRecorder reports;
    EXPECT_EQ(sdk.search(&ReportRecorder::callback, &reports, SearchTracks, "abc", 20, {}), nullptr);
    sdk.getOfflineTracks(&ReportRecorder::callback, &reports);
    sdk.searchOfflineTracks(&ReportRecorder::callback, &reports, "night");
    sdk.getPlaylists(&ReportRecorder::callback, &reports, 1);
    sdk.getPlaylistTracks(&ReportRecorder::callback, &reports, 7, 1);
    // Every query is answered, the locker and playlist pages included.
    ASSERT_EQ(reports.reports().size(), 5u);
    for (const auto& r : reports.reports()) {
        EXPECT_EQ(r.status, query::LoginRequired);
        EXPECT_FALSE(r.hasResult);
    }
    // The locker's answer carries nothing beside its status.
    EXPECT_FALSE(reports.reports()[1].hasRequest);
    EXPECT_FALSE(reports.reports()[1].hasText);

    EXPECT_EQ(sdk.getStatusMsg(nullptr), "");
    EXPECT_EQ(sdk.getEncodingForTrack(1001), 0);
    // The address belongs to no reader. Without a user both calls have to return without following
    // it, or the test would crash here.
    sdk.reportPosition(reinterpret_cast<void*>(0x10), 1000);
    sdk.releaseTrackReader(reinterpret_cast<void*>(0x10));
    // Starting from a filled string shows that the message replaces what was there and is not
    // appended to it.
    std::string message = "before";
    EXPECT_FALSE(sdk.removeOfflineStorage(message));
    EXPECT_EQ(message, "User is not logged in!\n");
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientApi, QueriesThatNeedAUserAnswerUpdatingUserWhileASignInLoadsIt) {
    TestClient c(service->api(), folder);
    // Holding back the token answer for 1500 ms keeps the client in Updating while the four
    // queries are made. The script has to be in place before login, which starts the request.
    service->script({{"method", "POST"}, {"path", "/v4/auth/o/token/"}, {"delayMs", 1500}});
    c.get().login("test-code");
    ASSERT_EQ(c.get().getState(), Updating);
    ReportRecorder reports;
    c.get().getOfflineTracks(&ReportRecorder::callback, &reports);
    c.get().searchOfflineTracks(&ReportRecorder::callback, &reports, "night");
    c.get().getPlaylists(&ReportRecorder::callback, &reports, 1);
    c.get().getPlaylistTracks(&ReportRecorder::callback, &reports, 7, 1);
    ASSERT_EQ(reports.reports().size(), 4u) << "each answered at once, before the user is loaded";
    for (const auto& r : reports.reports()) EXPECT_EQ(r.status, query::UpdatingUser);
    ASSERT_TRUE(c.events.waitFor(1));
    EXPECT_EQ(c.events.events()[0].event, LoginSuccess);
    // Queries turned away while the user was loading are not kept for later: at the moment the
    // sign-in succeeds, no playlist request has been sent.
    EXPECT_TRUE(requestsTo(*service, "/my/playlists/").empty());
}

TEST_F(ClientApi, SearchTypesHaveTheirPathNamesAndAnUnknownOneThrowsBeforeSending) {
    const char* names[] = {"tracks", "releases", "artists", "labels", "charts", "all"};
    // The array index is the enum value, so the names must stay in the order of searchType, 0 for
    // tracks up to 5 for the last.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(getSearchType(searchType(i)), names[i]);
    TestClient c(service->api(), folder);
    loginWithCode(c);
    ReportRecorder reports;
    try {
        // 6 is the first value past the known ones. The exception reaches the caller directly, so
        // the line after this one runs only if nothing was thrown.
        c.get().search(&ReportRecorder::callback, &reports, searchType(6), "abc", 20, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown search type: '6'");
    }
    try {
        c.get().search(&ReportRecorder::callback, &reports, searchType(-1), "abc", 20, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // As a 32-bit unsigned number -1 wraps to 4294967295, which is 2^32 - 1.
        EXPECT_STREQ(e.what(), "Unknown search type: '4294967295'") << "the value as unsigned";
    }
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(reports.reports().empty());
}

TEST_F(ClientApi, OfflineAndOnlineSwitchOnlyBetweenThemAndOfflineQueriesStayHome) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    EXPECT_EQ(c.get().getUsername(), "mixer");
    EXPECT_TRUE(c.get().goOffline());
    EXPECT_EQ(c.get().getState(), Offline);
    ReportRecorder reports;
    // Offline, the answer is there when the call returns, so no wait is needed. The empty log
    // below covers goOffline as well, since the sign-in's own requests were cleared.
    c.get().myStreamingQuality(&ReportRecorder::callback, &reports, true, medium);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].status, query::Offline);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(c.get().goOnline());
    EXPECT_EQ(c.get().getState(), Online);
}

TEST_F(ClientApi, ReadersServeTheTrackAndAskedQualitiesReplaceAStoredCopyOfAnother) {
    // The scripted answer fixes the quality of the first download, so the test knows which later
    // request matches the stored copy and which does not.
    service->script({{"method", "GET"}, {"path", "/v4/catalog/tracks/1002/download/"}, {"status", 200},
                     {"body", {{"location", service->url() + "/media/1002"}, {"length_ms", 4000},
                               {"stream_quality", "aac.256k.mp4"}, {"id", 1002}, {"name", "Low Orbit"}}}});
    TestClient c(service->api(), folder);
    loginWithCode(c);
    client& sdk = c.get();
    LoadRecorder loads;
    void* reader = sdk.getTrackReader(&LoadRecorder::callback, &loads, 1002);
    ASSERT_NE(reader, nullptr);
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1002, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_EQ(end.total, 131072);
    EXPECT_EQ(end.sdkClient, &sdk);
    std::string bytes(131072, '\0');
    bool atEnd = false;
    EXPECT_EQ(sdk.getTrackBytes(reader, bytes.data(), 0, int(bytes.size()), &atEnd), 131072);
    // Byte i of this track is (i * 31 + 1002) & 0xff: byte 0 is 234, byte 997 is 165. The odd step
    // of 997 lands on changing places of the pattern, which repeats every 256 bytes, so shifted
    // data shows up without comparing all 131072. The casts keep values above 127 from turning
    // negative where char is signed.
    for (size_t i = 0; i < bytes.size(); i += 997) ASSERT_EQ(uint8_t(bytes[i]), uint8_t((i * 31 + 1002) & 0xff)) << i;
    EXPECT_FALSE(sdk.getStatusMsg(reader).empty());
    sdk.releaseTrackReader(reader);

    EXPECT_EQ(sdk.getEncodingForTrack(1002), 2);
    // A track that is not stored gives 0, the same answer as when no user is loaded.
    EXPECT_EQ(sdk.getEncodingForTrack(999999), 0);
    EXPECT_EQ(sqlite3Tool(folder + "/4711/sqlite3.db", "SELECT stream_quality FROM tracks WHERE id = 1002;"),
              "aac.256k.mp4");

    // Asked for the quality it has: the stored copy is read again.
    service->clearRequests();
    LoadRecorder same;
    reader = sdk.getTrackReaderForSpecifiedQuality(&LoadRecorder::callback, &same, 1002, high);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(same.waitForEnd(1002, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    sdk.releaseTrackReader(reader);
    // The stored aac.256k.mp4 copy counts as high, so the reader reaches FullyLoaded without a new
    // download request.
    EXPECT_TRUE(requestsTo(*service, "/catalog/tracks/1002/download/").empty());

    // Asked for another: fetched again.
    LoadRecorder other;
    reader = sdk.getTrackReaderForSpecifiedQuality(&LoadRecorder::callback, &other, 1002, lossless);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(other.waitForEnd(1002, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    sdk.releaseTrackReader(reader);
    // The log was last cleared before the previous reader, which sent no download request, so the
    // single one found here belongs to the lossless reader.
    EXPECT_EQ(requestsTo(*service, "/catalog/tracks/1002/download/").size(), 1u);
    // A null reader gives -1, which a caller can tell from a read of zero bytes.
    EXPECT_EQ(sdk.getTrackBytes(nullptr, bytes.data(), 0, 1, &atEnd), -1);
}

TEST_F(ClientApi, TheLockerIsListedAndSearchedThroughTheQueryCallback) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    LoadRecorder loads;
    ASSERT_TRUE(c.get().addOfflineFile(1001, &LoadRecorder::callback, &loads));
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1001, &end));
    // The locker is queried only after the track is fully loaded, so the listing below has one
    // finished entry to find.
    ASSERT_EQ(end.status, load::FullyLoaded);
    ReportRecorder listed;
    c.get().getOfflineTracks(&ReportRecorder::callback, &listed);
    c.get().searchOfflineTracks(&ReportRecorder::callback, &listed, "night");
    c.get().searchOfflineTracks(&ReportRecorder::callback, &listed, "no such track");
    // One recorder takes three answers and the checks pick them by index, so they rely on the
    // answers arriving in the order of the calls.
    ASSERT_TRUE(listed.waitFor(3));
    const auto reports = listed.reports();
    for (const auto& r : reports) EXPECT_EQ(r.status, query::Success);
    const auto all = nlohmann::json::parse(reports[0].result);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["track"]["id"], 1001);
    EXPECT_EQ(nlohmann::json::parse(reports[1].result).size(), 1u);
    // A search without a match is still a Success and carries an empty array, not an error.
    EXPECT_EQ(nlohmann::json::parse(reports[2].result).size(), 0u);
}

TEST_F(ClientApi, PlaylistPagesComeThroughThePlaylistManager) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    ReportRecorder pages;
    c.get().getPlaylists(&ReportRecorder::callback, &pages, 1);
    ASSERT_TRUE(pages.waitFor(1));
    EXPECT_EQ(pages.reports()[0].status, query::Success);
    EXPECT_EQ(requestsTo(*service, "/my/playlists/").size(), 1u);
}

// A track's source is known once a listing has returned it. The query below supplies such a
// listing, and the adds that follow mix a track from it with others.
TEST_F(ClientApi, AddsOfTracksWithAKnownSourceAreReportedOneEventPerTrack) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    ReportRecorder reports;
    auto* listing = new request("/catalog/tracks/");
    listing->addData("q", Borrow, "night", Borrow);
    c.get().query(&ReportRecorder::callback, &reports, listing);
    ASSERT_TRUE(reports.waitFor(1));
    // The route is recorded by its own thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.get().addPlaylistTracks(&ReportRecorder::callback, &reports, 7, std::vector<long long>{1002, 1001});
    c.get().addPlaylistTracks(&ReportRecorder::callback, &reports, 7, 1003LL);
    // The recorder already holds the listing's answer, so three means that both adds have been
    // answered too.
    ASSERT_TRUE(reports.waitFor(3));
    nlohmann::json events;
    // The event goes out on its own after the adds are answered, so the log is polled for up to
    // 100 times 100 ms. A null JSON value counts as empty, which lets the loop start.
    for (int i = 0; i < 100 && events.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        events = requestsTo(*service, "/events/add-to-playlist/");
    }
    // Three tracks were added but one event is expected: 1001 has the listing as its source, 1002
    // and 1003 have none and are left out.
    ASSERT_EQ(events.size(), 1u) << service->requests().dump();
    const auto payload = nlohmann::json::parse(events[0]["body"].get<std::string>());
    EXPECT_NE(payload.dump().find("1001"), std::string::npos) << payload.dump();
    EXPECT_EQ(payload.dump().find("1002"), std::string::npos) << payload.dump();
    EXPECT_NE(payload.dump().find("/catalog/tracks/"), std::string::npos) << payload.dump();
}

TEST_F(ClientApi, VersionTextsParseIntoTheirFields) {
    struct Case {
        const char* text;
        // In order: whether the text parsed, major, minor, patch, and whatever follows the patch
        // number.
        std::tuple<bool, int, int, int, std::string> expected;
    };
    const Case cases[] = {
        {"v2.8.6", {true, 2, 8, 6, ""}},
        {"v2.8.6-rc1", {true, 2, 8, 6, "-rc1"}},
        {"v10.0.12abc", {true, 10, 0, 12, "abc"}},
        {"2.8.6", {false, 0, 0, 0, ""}},
        {"v2.8", {false, 2, 0, 0, ""}},
        {"v2.8.", {false, 2, 8, 0, ""}},
        {"v.8.6", {false, 0, 0, 0, ""}},
        {"v2x.8.6", {false, 0, 0, 0, ""}},
        {"v-2.8.6", {false, 0, 0, 0, ""}},
        {"v2.8.x6", {false, 2, 8, 0, ""}},
        {"", {false, 0, 0, 0, ""}},
        {"v99999999999.1.1", {false, 0, 0, 0, ""}},
    };
    // After a failure the fields keep the numbers that were completed by their dot: "v2.8" leaves
    // 2, 0, 0 because no dot follows the 8, while "v2.8." leaves 2, 8, 0. A number too large for
    // an int, as in the last row, fails like a missing one.
    for (const Case& test : cases) EXPECT_EQ(parse_version(test.text), test.expected) << test.text;
    EXPECT_EQ(parse_version(nullptr), std::make_tuple(false, 0, 0, 0, std::string()));
    // The same text is expected in the User-Agent header, so a new version number has to be
    // changed in both places.
    EXPECT_STREQ(client::getVersion(), "v2.8.6");
    const auto version = MetaInfo{}.getVersion();
    EXPECT_STREQ(version.getRaw(), "v2.8.6");
    EXPECT_EQ(version.getMajor(), 2);
    EXPECT_EQ(version.getMinor(), 8);
    EXPECT_EQ(version.getPatch(), 6);
    EXPECT_EQ(version.getRest(), "");
}

}  // namespace
