// Guest mode against the stand-in service: the anonymous grant (its secret in
// the body), the failures and the time-out of the token request, the headers
// and token of every guest request, the guest folder and its removal, and
// what a concurrent caller may see while guest mode is being enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/guest_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dudovozi;
using namespace dudovozi_test;

namespace {

constexpr const char* kSecret = "guest-client-secret";

class GuestMode : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        // Naming the folder after the running test keeps the tests from finding each other's guest
        // folders and locks.
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { service->clearScripts(); }

    // The tests look at the recorded status straight after this call, so they rely on
    // enableGuestMode blocking until the callback has run.
    static void enable(client& c, GuestStatusRecorder& statuses, const char* secret = kSecret) {
        c.enableGuestMode(secret, &statuses, &GuestStatusRecorder::callback);
    }

    std::string folder;
};

TEST_F(GuestMode, TheAnonymousGrantCarriesTheSecretInItsBodyAndEveryGuestRequestSaysItIsAGuest) {
    TestClient c(service->api(), folder);
    GuestStatusRecorder statuses;
    enable(c.get(), statuses);
    ASSERT_EQ(statuses.statuses().size(), 1u);
    EXPECT_EQ(statuses.statuses()[0].status, guest_client::Success);
    EXPECT_EQ(statuses.statuses()[0].message, "Guest mode enabled");
    ASSERT_TRUE(c.get().isGuestModeEnabled());

    const auto grants = requestsTo(*service, "/auth/o/token/");
    ASSERT_EQ(grants.size(), 1u);
    const auto& grant = grants[0];
    EXPECT_EQ(grant["method"], "POST");
    EXPECT_EQ(grant["target"], "/v4/auth/o/token/");  // nothing in the URL
    EXPECT_EQ(StandInService::header(grant, "Content-Type"), "application/x-www-form-urlencoded");
    // The client has no token yet, so the grant must go out without an Authorization header; the
    // id and secret travel as form fields instead.
    EXPECT_EQ(StandInService::header(grant, "Authorization"), "");
    const std::string body = grant["body"];
    EXPECT_EQ(formField(body, "client_secret"), kSecret);
    EXPECT_EQ(formField(body, "client_id"), kClientId);
    EXPECT_EQ(formField(body, "grant_type"), "client_credentials");

    for (const char* name : {"ev", "tr", "sqlite3.db"}) EXPECT_TRUE(fs::exists(folder + "/__guest/" + name)) << name;
    // Only the owner may enter the guest folder.
    EXPECT_EQ(mode(folder + "/__guest"), 0700);

    // One guest call with the path and the query fields it must produce. The call gets the
    // recorder as its user data, so the recorder has to live until the report arrives.
    struct Case {
        const char* name;
        std::function<void(GuestClient&, ReportRecorder&)> call;
        std::string path;
        std::map<std::string, std::string> fields;
    };
    const auto cb = &ReportRecorder::callback;
    // Covers how arguments turn into a URL. The search path case goes out without the /v4 prefix
    // that the others carry. In the top-track cases the count becomes part of the path, and true
    // adds type=release. The page size is capped by the count: 10 per page stays 10 for a top 25,
    // but becomes 3 for a top 3.
    const Case cases[] = {
        {"catalogue search", [&](GuestClient& g, ReportRecorder& r) { g.search(GuestClient::labels, "night", &r, cb); },
         "/v4/catalog/search/", {{"q", "night"}, {"type", "labels"}}},
        {"search path", [&](GuestClient& g, ReportRecorder& r) { g.search(cb, &r, SearchTracks, "abc", 20, {{"page", "1"}}); },
         "/search/v1/tracks", {{"q", "abc"}, {"count", "20"}, {"page", "1"}}},
        {"genres", [&](GuestClient& g, ReportRecorder& r) { g.getGenres(&r, cb, {{"sort", "name"}}, 2, 3); },
         "/v4/catalog/genres/", {{"page", "2"}, {"per_page", "3"}, {"sort", "name"}}},
        {"top releases", [&](GuestClient& g, ReportRecorder& r) { g.getTopNTracksForGenre(5, &r, cb, true, 1, 10, 25); },
         "/v4/catalog/genres/5/top/25/", {{"page", "1"}, {"per_page", "10"}, {"type", "release"}}},
        {"top three", [&](GuestClient& g, ReportRecorder& r) { g.getTopNTracksForGenre(5, &r, cb, false, 1, 10, 3); },
         "/v4/catalog/genres/5/top/3/", {{"page", "1"}, {"per_page", "3"}}},
        {"any query", [&](GuestClient& g, ReportRecorder& r) { g.query(cb, &r, new request("/catalog/tracks/1001/")); },
         "/v4/catalog/tracks/1001/", {}},
    };
    // The device id is read from the parent's data folder, not from the guest folder: guest
    // requests must report the same device as the signed-in client.
    const std::string device = readText(folder + "/d.txt");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clearing first lets the check below demand exactly one request for this call, with the
        // grant and earlier cases out of the count.
        service->clearRequests();
        ReportRecorder reports;
        test.call(c.get().guest(), reports);
        ASSERT_TRUE(reports.waitFor(1));
        // The service refuses a guest token without the guest headers.
        EXPECT_EQ(reports.reports()[0].status, query::Success) << reports.reports()[0].text;
        const auto sent = service->requests();
        ASSERT_EQ(sent.size(), 1u);
        const auto& record = sent[0];
        EXPECT_EQ(record["method"], "GET");
        EXPECT_EQ(record["path"], test.path);
        // Whole maps are compared, so a surplus query field fails just as a missing one does.
        EXPECT_EQ(queryFields(record["target"]), test.fields);
        EXPECT_EQ(StandInService::header(record, "X-LINK-MODE"), "guest");
        EXPECT_EQ(StandInService::header(record, "X-LINK-GUEST-MODE-VERSION"), "0.0.1");
        EXPECT_EQ(StandInService::header(record, "X-LINK-APPID"), kClientId);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the token varies.
        EXPECT_EQ(StandInService::header(record, "Authorization").rfind("Bearer guest-access-", 0), 0u);
        EXPECT_EQ(StandInService::header(record, "X-LINK-DEVICE-ID"), device);
        EXPECT_EQ(StandInService::header(record, "User-Agent"), "devadurerur/v2.8.6");
    }

    // The signed-in session carries none of it.
    EXPECT_EQ(c.get().getState(), SignedOut);
    // A second enable succeeds from what is already there; a new token request would show up in
    // the cleared list.
    service->clearRequests();
    enable(c.get(), statuses);
    ASSERT_EQ(statuses.statuses().size(), 2u);
    EXPECT_EQ(statuses.statuses()[1].status, guest_client::Success);
    EXPECT_EQ(statuses.statuses()[1].message, "Already enabled");
    EXPECT_TRUE(service->requests().empty());

    // The recorder still holds the two enable statuses, so the replies to these calls land at
    // index 2 and 3. Disabling twice is allowed, and the second call reports success as well.
    c.get().disableGuestMode(&statuses, &GuestStatusRecorder::callback);
    c.get().disableGuestMode(&statuses, &GuestStatusRecorder::callback);
    ASSERT_EQ(statuses.statuses().size(), 4u);
    EXPECT_EQ(statuses.statuses()[2].message, "Guest mode disabled!");
    EXPECT_EQ(statuses.statuses()[3].message, "Already disabled");
    EXPECT_EQ(statuses.statuses()[3].status, guest_client::Success);
    EXPECT_FALSE(c.get().isGuestModeEnabled());
    EXPECT_FALSE(fs::exists(folder + "/__guest"));
    // Once disabled, guest() has no object to return a reference to and must throw; reaching the
    // line after the call is the failure.
    try {
        c.get().guest();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot call guest() method while Guest mode is disabled!");
    }
}

TEST_F(GuestMode, RefusedOrUnusableTokenRepliesLeaveGuestModeOffWithoutAFolder) {
    struct Case {
        const char* name;
        nlohmann::json script;  // empty: the service answers by itself
        const char* secret;
        guest_client::Status status;
        const char* message;
    };
    const char* anon = "Cannot get anonymous token, anon_user or access not present!";
    // Three groups of outcomes. A 401 counts as wrong credentials. Other error codes, a dropped
    // connection and a body that is not JSON count as a failed request. A 200 with valid JSON is
    // still Unauthorized unless it has both the user:anon scope and a token that is a string, so
    // the number 5 is refused like a missing token.
    const Case cases[] = {
        {"wrong secret", nullptr, "not-the-secret", guest_client::Unauthorized,
         "Cannot get anonymous token! Unauthorized (wrong credentials)"},
        {"401", {{"status", 401}, {"body", {{"error", "invalid_client"}}}}, kSecret, guest_client::Unauthorized,
         "Cannot get anonymous token! Unauthorized (wrong credentials)"},
        {"500", {{"status", 500}, {"body", "oops"}}, kSecret, guest_client::RequestFailed, "Cannot get anonymous token!"},
        {"400", {{"status", 400}, {"body", {{"error", "invalid_request"}}}}, kSecret, guest_client::RequestFailed,
         "Cannot get anonymous token!"},
        {"not json", {{"status", 200}, {"body", "<html>"}}, kSecret, guest_client::RequestFailed,
         "Cannot get anonymous token, json could not be parsed!"},
        {"no scope", {{"status", 200}, {"body", {{"access_token", "t"}}}}, kSecret, guest_client::Unauthorized, anon},
        {"other scope", {{"status", 200}, {"body", {{"access_token", "t"}, {"scope", "user:dj"}}}}, kSecret,
         guest_client::Unauthorized, anon},
        {"no token", {{"status", 200}, {"body", {{"scope", "user:anon"}}}}, kSecret, guest_client::Unauthorized, anon},
        {"number token", {{"status", 200}, {"body", {{"access_token", 5}, {"scope", "user:anon"}}}}, kSecret,
         guest_client::Unauthorized, anon},
        {"dropped", {{"status", 200}, {"drop", "before-reply"}}, kSecret, guest_client::RequestFailed,
         "Cannot get anonymous token!"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (!test.script.is_null()) {
            nlohmann::json script = test.script;
            script["method"] = "POST";
            script["path"] = "/v4/auth/o/token/";
            service->script(script);
        }
        // A fresh client per case on the same folder: a guest folder left by one failure would be
        // caught by the check at the end of that case.
        TestClient c(service->api(), folder);
        GuestStatusRecorder statuses;
        enable(c.get(), statuses, test.secret);
        ASSERT_EQ(statuses.statuses().size(), 1u);
        EXPECT_EQ(statuses.statuses()[0].status, test.status);
        EXPECT_EQ(statuses.statuses()[0].message, test.message);
        EXPECT_FALSE(c.get().isGuestModeEnabled());
        EXPECT_FALSE(fs::exists(folder + "/__guest"));
        // Removes the reply before the next case, so that each one meets only its own script.
        service->clearScripts();
    }
}

TEST_F(GuestMode, AConcurrentCallerSeesGuestModeOnlyOnceItsStoreAndAssetsExist) {
    // The delayed grant stretches the enabling to at least 1.5 seconds, so the watcher polls many
    // times while guest mode is only partly set up.
    service->script({{"method", "POST"}, {"path", "/v4/auth/o/token/"}, {"delayMs", 1500}});
    TestClient c(service->api(), folder);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, halfBuilt{0};
    // Polls as an application thread might, and calls guest() only after seeing the mode enabled,
    // since it would throw before that. A watcher that sees the mode on must find a finished
    // guest.
    std::thread watcher([&] {
        while (!stop) {
            if (c.get().isGuestModeEnabled()) {
                GuestClient& g = c.get().guest();
                ++seen;
                // Store and assets must both be there by the time the enabled flag can be seen;
                // publishing the guest earlier would count here.
                if (!g.details->user.store || !g.details->user.assets) ++halfBuilt;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    GuestStatusRecorder statuses;
    enable(c.get(), statuses);
    // Leaves the watcher time for some polls after enabling has ended. Without them seen could
    // stay 0 and the check for half-built guests would prove nothing.
    std::this_thread::sleep_for(50ms);
    stop = true;
    // The thread uses locals of this test by reference, so it has to end before the assertions
    // below can leave the function.
    watcher.join();
    ASSERT_EQ(statuses.statuses().size(), 1u);
    EXPECT_EQ(statuses.statuses()[0].status, guest_client::Success);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(halfBuilt.load(), 0);
}

TEST_F(GuestMode, ASilentServiceTimesOutAfterThirtySecondsWithoutHoldingTheClientLock) {
    service->script({{"method", "POST"}, {"path", "/v4/auth/o/token/"}, {"hang", true}});
    // Low-speed limits longer than the wait, so that only the wait ends it.
    TestClient c(service->api(), folder, ClientSettings{{{"http_low_speed_timeout", "120"}}});
    GuestStatusRecorder statuses;
    std::atomic<int> enabledSeen{0};
    // This and disableEnded are plain values, written by the other thread and read only after
    // join, which orders the accesses. enabledSeen follows the same path.
    std::chrono::milliseconds stateTook{0};
    GuestStatusRecorder disabling;
    std::chrono::milliseconds disableEnded{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        // Two seconds in, the enable call on the main thread is well inside its 30-second wait.
        std::this_thread::sleep_for(2s);
        // The signed-in client answers at once while the guest waits.
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(c.get().getState(), SignedOut);
        EXPECT_EQ(c.get().getStatusMsg(nullptr), "");
        stateTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        // The bool adds 0 or 1, so the total stays 0 if guest mode was still reported as off
        // during the wait.
        enabledSeen += c.get().isGuestModeEnabled();
        // Disabling waits for the enable to end, then finds nothing to do.
        c.get().disableGuestMode(&disabling, &GuestStatusRecorder::callback);
        // Measured from the common start, not from the disable call: a value of 30 seconds or more
        // shows that disabling was held back until the enable had given up.
        disableEnded = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    enable(c.get(), statuses);
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_GE(took, 30s);
    // Ten seconds of slack for a loaded machine, still far below the 120-second low-speed limit,
    // so that limit cannot be what ended the call.
    EXPECT_LT(took, 40s);
    EXPECT_GE(disableEnded, 30s);
    EXPECT_LT(stateTook, 1000ms);
    EXPECT_EQ(enabledSeen.load(), 0);
    ASSERT_EQ(statuses.statuses().size(), 1u);
    EXPECT_EQ(statuses.statuses()[0].status, guest_client::TimedOut);
    EXPECT_EQ(statuses.statuses()[0].message, "Request timed-out after 30s!");
    EXPECT_FALSE(c.get().isGuestModeEnabled());
    // The disable call ran after the failed enable, so it found no guest and left no second
    // message.
    ASSERT_EQ(disabling.statuses().size(), 1u);
    EXPECT_EQ(disabling.statuses()[0].message, "Already disabled");
    // Nothing more arrives for the abandoned request.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(statuses.statuses().size(), 1u);
    EXPECT_FALSE(fs::exists(folder + "/__guest"));
}

TEST_F(GuestMode, GuestReadersPlayPreviewsAndReportTheParentClient) {
    TestClient c(service->api(), folder);
    GuestStatusRecorder statuses;
    enable(c.get(), statuses);
    ASSERT_TRUE(c.get().isGuestModeEnabled());
    GuestClient& g = c.get().guest();
    LoadRecorder loads;
    // The reader is an opaque handle. Loading goes on after the call returns, and the recorder
    // receives its progress, so loads must outlive the reader.
    void* reader = g.getTrackReader(&LoadRecorder::callback, &loads, 1003);
    ASSERT_NE(reader, nullptr);
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1003, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    // The load report names the parent client, although the guest started the load, so an
    // application compares against the client it created.
    EXPECT_EQ(end.sdkClient, &c.get());
    std::string bytes(32768, '\0');
    bool atEnd = false;
    ASSERT_EQ(g.getTrackBytes(reader, bytes.data(), 0, int(bytes.size()), &atEnd), 32768);
    for (size_t i = 0; i < bytes.size(); i += 331) ASSERT_EQ(uint8_t(bytes[i]), uint8_t((i * 31 + 1003) & 0xff)) << i;
    EXPECT_FALSE(g.getStatusMsg(reader).empty());
    g.reportPosition(reader, 1000);
    g.releaseTrackReader(reader);
    // The preview record, then the sample address without the token.
    EXPECT_EQ(requestsTo(*service, "/catalog/tracks/1003/").size(), 1u);
    // The header check sits inside a loop that would pass unnoticed if no sample had been fetched;
    // this flag makes that a failure.
    bool sampled = false;
    for (const auto& record : service->requests())
        if (record["path"] == "/media/1003/sample" && record["method"] == "GET") {
            sampled = true;
            EXPECT_EQ(StandInService::header(record, "Authorization"), "");
        }
    EXPECT_TRUE(sampled);
    EXPECT_TRUE(fs::exists(folder + "/__guest/tr/1003.trk"));
    // The guest's tracks are not the signed-in user's.
    EXPECT_EQ(c.get().getEncodingForTrack(1003), 0);
    try {
        // A value outside the enum has to throw before any request or callback, which is why a
        // null user pointer will do here.
        g.search(GuestClient::SearchType(3), "x", nullptr, &ReportRecorder::callback);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown search type: '3'");
    }
    c.get().disableGuestMode(&statuses, &GuestStatusRecorder::callback);
    EXPECT_FALSE(fs::exists(folder + "/__guest"));
}

TEST_F(GuestMode, AGuest401IsReportedAsItIsWithoutATokenRefresh) {
    TestClient c(service->api(), folder);
    GuestStatusRecorder statuses;
    enable(c.get(), statuses);
    ASSERT_TRUE(c.get().isGuestModeEnabled());
    // Scripted only after guest mode is on, so the token grant succeeds and just the catalogue
    // call meets the 401.
    service->script({{"method", "GET"}, {"path", "/v4/catalog/genres/"}, {"status", 401},
                     {"body", {{"detail", "Invalid token."}}}});
    service->clearRequests();
    ReportRecorder reports;
    c.get().guest().getGenres(&reports, &ReportRecorder::callback, {}, 1, 10);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.reports()[0].status, query::Unauthorized);
    // A refresh or a retry would follow the report, so the test waits before it counts. One
    // request in total means that neither happened.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(requestsTo(*service, "/auth/o/token/").empty());
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(GuestMode, GuestAndSignedInSessionsLiveSideBySide) {
    TestClient c(service->api(), folder);
    // Login is asynchronous; the wait for the first event comes before guest mode is enabled, so
    // the client is Online with a user token by then.
    c.get().login("test-code");
    ASSERT_TRUE(c.events.waitFor(1));
    GuestStatusRecorder statuses;
    enable(c.get(), statuses);
    ASSERT_TRUE(c.get().isGuestModeEnabled());
    EXPECT_EQ(c.get().getState(), Online);
    service->clearRequests();
    ReportRecorder reports;
    // This call goes through the signed-in client while the guest exists. It must carry the user's
    // token and no guest mode header, which shows that the two sessions keep separate credentials.
    c.get().myStreamingQuality(&ReportRecorder::callback, &reports, true, medium);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.reports()[0].status, query::Success);
    const auto sent = requestsTo(*service, "/my/streaming-quality/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(StandInService::header(sent[0], "X-LINK-MODE"), "");
    EXPECT_EQ(StandInService::header(sent[0], "Authorization").rfind("Bearer 4711-access-", 0), 0u);
    // The client goes with its guest; the guest folder with it.
    c.destroy();
    EXPECT_FALSE(fs::exists(folder + "/__guest"));
}

// Two sessions on one data folder (two processes, or two clients of one):
// the guest folder is locked like a user's, the second guest start is
// refused, and its tear-down removes nothing of the first one's.
TEST_F(GuestMode, ASecondGuestSessionOnTheFolderIsRefusedAndRemovesNothing) {
    TestClient first(service->api(), folder);
    GuestStatusRecorder statuses;
    enable(first.get(), statuses);
    ASSERT_TRUE(first.get().isGuestModeEnabled());
    GuestClient& g = first.get().guest();
    LoadRecorder loads;
    // The first session needs a fully loaded track, so that the later checks cover cached audio
    // and an open reader as well as the folder itself.
    void* reader = g.getTrackReader(&LoadRecorder::callback, &loads, 1003);
    ASSERT_NE(reader, nullptr);
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1003, &end));
    ASSERT_EQ(end.status, load::FullyLoaded);
    // The reported total is the size of the track, so the reads further down can ask for the whole
    // of it.
    const int size = end.total;
    ASSERT_GT(size, 0);
    {
        // The inner scope destroys the second client before the folder is looked at: both its
        // refused start and its tear-down must leave the first session's files alone.
        TestClient second(service->api(), folder);
        GuestStatusRecorder refused;
        enable(second.get(), refused);
        ASSERT_EQ(refused.statuses().size(), 1u);
        // The refusal is reported as RequestFailed with its own message, which sets it apart from
        // a failed token request.
        EXPECT_EQ(refused.statuses()[0].status, guest_client::RequestFailed);
        EXPECT_EQ(refused.statuses()[0].message, "Cannot set up the guest session!");
        EXPECT_FALSE(second.get().isGuestModeEnabled());
    }
    for (const char* name : {"ev", "tr", "sqlite3.db", "tr/1003.trk"})
        EXPECT_TRUE(fs::exists(folder + "/__guest/" + name)) << name;
    // The first session reads on, through its reader and a new one.
    void* again = g.getTrackReader(&LoadRecorder::callback, &loads, 1003);
    ASSERT_NE(again, nullptr);
    // The old reader shows that its open data survived, the new one that the track can still be
    // opened. Here the loop compares the whole track byte by byte, not a sample.
    for (void* r : {reader, again}) {
        std::string bytes(static_cast<size_t>(size), '\0');
        bool atEnd = false;
        ASSERT_EQ(g.getTrackBytes(r, bytes.data(), 0, size, &atEnd), size);
        for (int i = 0; i < size; ++i) ASSERT_EQ(uint8_t(bytes[size_t(i)]), uint8_t((i * 31 + 1003) & 0xff)) << i;
    }
    // Both readers are released before guest mode goes, since they belong to the guest that
    // disabling tears down.
    g.releaseTrackReader(reader);
    g.releaseTrackReader(again);
    first.get().disableGuestMode(&statuses, &GuestStatusRecorder::callback);
    EXPECT_FALSE(fs::exists(folder + "/__guest"));
    // Once the first session is over, the folder is free.
    TestClient third(service->api(), folder);
    GuestStatusRecorder later;
    enable(third.get(), later);
    ASSERT_EQ(later.statuses().size(), 1u);
    EXPECT_EQ(later.statuses()[0].status, guest_client::Success);
}

}  // namespace
