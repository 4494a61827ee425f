// Logins, token refresh and the session states of a client against the
// stand-in service: which events arrive, what is sent, what lands on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/state_change.h"
#include "dudovozi/os_file.h"
#include "dudovozi/stored_logins.h"

namespace fs = std::filesystem;
using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// Takes a client through signing in, restarting and signing out, with the service scripted to
// refuse, fail or hang where a case needs it. Outcomes arrive as events, which pile up in the
// client's recorder, so tests wait for a total count and then compare state, request log and
// files. A restart is played by letting one client go out of scope and building another on the
// same folder: what the second finds is what the first stored. details() opens the client's inner
// state where the public calls do not show it.
class ClientSession : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { clearScripts(); }
    // Static and callable by name because tests that loop over cases also clear between rows, not
    // only at the end.
    static void clearScripts() { service->clearScripts(); }

    // Signs the user in with the code and waits for the outcome.
    void loginWithCode(TestClient& c) {
        // The call returns before the outcome is known, hence the wait. Unlike a helper that also
        // empties the log, this one keeps the sign-in's requests, so a test that counts later ones
        // clears the log itself.
        c.get().login("test-code");
        ASSERT_TRUE(c.events.waitFor(1));
        ASSERT_EQ(c.events.events()[0].event, LoginSuccess) << c.events.events()[0].message;
    }

    std::string folder;
};

TEST_F(ClientSession, NewInstallationGetsADeviceIdThatEveryRequestCarriesAndTheNextStartReads) {
    std::string first;
    // A folder that is not there yet makes the client create it, so the mode checked below is the
    // one the client chose.
    folder += "/new";
    {
        TestClient c(service->api(), folder);
        first = readText(folder + "/d.txt");
        EXPECT_EQ(first.size(), 36u);
        // Owner only: 0600 for the file and 0700 for the folder, so other accounts on the machine
        // can read neither.
        EXPECT_EQ(mode(folder + "/d.txt"), 0600);
        EXPECT_EQ(mode(folder), 0700);
        loginWithCode(c);
    }
    // The sign-in above has sent its token and profile requests, so the id is checked on requests
    // made before a user was known as well as after.
    for (const auto& record : service->requests()) {
        EXPECT_EQ(StandInService::header(record, "X-LINK-DEVICE-ID"), first) << record["path"];
        EXPECT_EQ(StandInService::header(record, "User-Agent"), "devadurerur/v2.8.6");
    }
    TestClient again(service->api(), folder);
    // The first client is gone by now, so an equal id can only have come from the file.
    EXPECT_EQ(again.details().device_id, first);
}

TEST_F(ClientSession, ResumeOnAFreshFolderAsksForALoginWithTheAuthorizeUrlAsGiven) {
    TestClient c(service->api(), folder);
    // Without arguments login resumes a stored session. With nothing stored it sends no request
    // and hands the app the page to open, as the message of LoginRequired.
    c.get().login();
    ASSERT_TRUE(c.events.waitFor(1));
    EXPECT_EQ(c.events.events()[0].event, LoginRequired);
    // The redirect address is expected raw, its colon and slashes not percent-encoded.
    EXPECT_EQ(c.events.events()[0].message, service->api() + "/auth/o/authorize/?client_id=" + kClientId +
                                                "&response_type=code&redirect_uri=mixloom://oauth/done");
    EXPECT_EQ(c.get().getState(), SignedOut);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientSession, CodeAndPasswordLoginsSendTheGrantInTheBodyAndStoreTheSession) {
    struct Case {
        const char* name;
        // The overload decides the grant: one string is an authorization code, three are the
        // client secret, the user name and the password.
        std::function<void(client&)> login;
        std::map<std::string, std::string> fields;
    };
    const Case cases[] = {
        {"code", [](client& c) { c.login("test-code"); },
         {{"grant_type", "authorization_code"}, {"code", "test-code"}, {"redirect_uri", kRedirectUri},
          {"client_id", kClientId}}},
        {"password", [](client& c) { c.login("the-client-secret", "mixer", "secret-pass"); },
         {{"grant_type", "password"}, {"username", "mixer"}, {"password", "secret-pass"},
          {"client_secret", "the-client-secret"}, {"client_id", kClientId}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        service->clearRequests();
        // Each grant gets its own folder and client, because a client that is already online
        // ignores a further login.
        const std::string data = freshFolder(std::string("login-") + test.name);
        TestClient c(service->api(), data);
        test.login(c.get());
        ASSERT_TRUE(c.events.waitFor(1));
        EXPECT_EQ(c.events.events()[0].event, LoginSuccess);
        EXPECT_EQ(c.events.events()[0].message, "Login success.");
        EXPECT_EQ(c.get().getState(), Online);

        const auto tokens = requestsTo(*service, "/auth/o/token/");
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0]["method"], "POST");
        EXPECT_EQ(tokens[0]["target"], "/v4/auth/o/token/") << "no grant field may travel in the URL";
        // Only the listed fields are compared, so an additional field in the body would pass
        // unnoticed by this loop.
        for (const auto& [name, value] : test.fields) EXPECT_EQ(formField(tokens[0]["body"], name), value) << name;
        const auto profile = requestsTo(*service, "/my/account/");
        ASSERT_EQ(profile.size(), 1u);
        EXPECT_EQ(StandInService::header(profile[0], "Authorization").rfind("Bearer 4711-access-", 0), 0u);

        // The folder is named after the id in the profile, so it can exist only once the profile
        // has been read.
        const std::string user = data + "/4711";
        EXPECT_EQ(readText(user + "/u.txt"), R"({"id":4711,"username":"mixer"})");
        for (const char* file : {"/u.txt", "/v.txt", "/d.txt", "/4711/u.txt", "/4711/r.txt"})
            EXPECT_EQ(mode(data + file), 0600) << file;
        // The empty name checks the user's folder itself, the others its subfolders.
        for (const char* sub : {"", "/ev", "/pl", "/tr"}) EXPECT_EQ(mode(user + sub), 0700) << sub;
        EXPECT_TRUE(fs::exists(user + "/sqlite3.db"));
        // SQLite leaves user_version to the application. The client stores 4 there, so a change of
        // that number has to be followed here.
        EXPECT_EQ(sqlite3Tool(user + "/sqlite3.db", "PRAGMA user_version;"), "4");
        LoginFileDetails files = c.details().login_files();
        EXPECT_EQ(load_last_user(files), "4711");
        EXPECT_EQ(load_latest_version(files), "v2.8.6");
        // The token on disk and the one in memory must be the same, or the next start would resume
        // with a different one.
        EXPECT_EQ(load_refresh_token(files, 4711), c.details().refresh_token);
        EXPECT_EQ(c.details().user.username, "mixer");
    }
}

TEST_F(ClientSession, ResumeRefreshesTheStoredTokenAndComesBackOnline) {
    {
        TestClient first(service->api(), folder);
        loginWithCode(first);
    }
    service->clearRequests();
    TestClient c(service->api(), folder);
    // Read before login, because the refresh replaces the stored token and the old one is needed
    // for both comparisons below.
    const std::string stored = load_refresh_token(c.details().login_files(), 4711);
    ASSERT_FALSE(stored.empty());
    c.get().login();
    ASSERT_TRUE(c.events.waitFor(1));
    EXPECT_EQ(c.events.events()[0].event, LoginSuccess);
    EXPECT_EQ(c.get().getState(), Online);
    const auto tokens = requestsTo(*service, "/auth/o/token/");
    // A single token request shows that the resume went straight to the refresh grant and did not
    // try another one first.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(formField(tokens[0]["body"], "grant_type"), "refresh_token");
    EXPECT_EQ(formField(tokens[0]["body"], "refresh_token"), stored);
    // The service rotates refresh tokens: the new one is what is stored now.
    EXPECT_NE(load_refresh_token(c.details().login_files(), 4711), stored);
}

TEST_F(ClientSession, LoginWhileOnlineSendsNothingAndReportsNothing) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    service->clearRequests();
    c.get().login("test-code");
    c.get().login();
    c.get().login("s", "mixer", "secret-pass");
    // There is no event to wait for when nothing is meant to happen, so a pause gives a stray
    // request or report time to appear. The one event counted below is the first sign-in's.
    usleep(300 * 1000);
    EXPECT_TRUE(requestsTo(*service, "/auth/o/token/").empty());
    EXPECT_EQ(c.events.events().size(), 1u);
}

TEST_F(ClientSession, FailedLoginsPurgeAndReportTheirError) {
    struct Case {
        const char* name;
        nlohmann::json script;  // null: none
        const char* code;
        const char* message;
        // The default lets the other rows leave this field out; only "no connection" sets it.
        bool unreachable = false;
    };
    const Case cases[] = {
        {"refused code", nullptr, "wrong-code", "Failed to login, check your credentials or user subscription plan!"},
        {"token not JSON", {{"path", "/v4/auth/o/token/"}, {"status", 200}, {"body", "{\"access_token\": tru"}},
         "test-code", "Token response parse failed."},
        {"token without refresh token", {{"path", "/v4/auth/o/token/"}, {"status", 200}, {"body", {{"access_token", "a"}}}},
         "test-code", "Token response invalid."},
        {"token 500", {{"path", "/v4/auth/o/token/"}, {"status", 500}, {"body", "oops"}}, "test-code",
         "Failed to login due to unknown error, please report this issue!"},
        {"token 401", {{"path", "/v4/auth/o/token/"}, {"status", 401}, {"body", "{}"}}, "test-code",
         "Failed to login due to unknown error, please report this issue!"},
        {"token never answered", {{"path", "/v4/auth/o/token/"}, {"hang", true}}, "test-code",
         "Failed to login due to unknown error, please report this issue!"},
        {"no connection", nullptr, "test-code", "Failed to login due to unknown error, please report this issue!", true},
        {"profile 500", {{"path", "/v4/my/account/"}, {"status", 500}, {"body", "{}"}}, "test-code",
         "Profile update failed."},
        {"profile not JSON", {{"path", "/v4/my/account/"}, {"status", 200}, {"body", "<html>"}}, "test-code",
         "Profile parse failed."},
        {"profile without integer id", {{"path", "/v4/my/account/"}, {"status", 200}, {"body", {{"id", "4711"}}}},
         "test-code", "Profile parse failed."},
    };
    // The rows fail at two stages, the token and then the profile. Either way one LoginError
    // arrives, the client is signed out and no user folder remains, even where a token had already
    // been granted.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The script of the previous row would otherwise still be in place when this row needs a
        // normal answer.
        clearScripts();
        if (!test.script.is_null()) service->script(test.script);
        // The distance from the start of the array is the row's index, giving failed-0, failed-1
        // and so on. It works only while test is a reference into cases; a copy would have an
        // unrelated address.
        const std::string data = freshFolder(std::string("failed-") + std::to_string(&test - cases));
        const std::string api =
            test.unreachable ? "http://127.0.0.1:" + std::to_string(unusedPort()) + "/v4" : service->api();
        // The short timeout ends the row whose token request is never answered before the test's
        // own wait runs out.
        TestClient c(api, data, ClientSettings{{{"http_timeout", "2"}}});
        c.get().login(test.code);
        ASSERT_TRUE(c.events.waitFor(1));
        // waitFor returns at the first event; the pause gives a second one time to arrive, so that
        // the size check means exactly one.
        usleep(100 * 1000);
        const auto events = c.events.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, LoginError);
        EXPECT_EQ(events[0].message, test.message);
        EXPECT_EQ(c.get().getState(), SignedOut);
        EXPECT_FALSE(fs::exists(data + "/4711"));
        EXPECT_FALSE(c.details().user.store);
        EXPECT_FALSE(c.details().background_thread.joinable());
    }
}

TEST_F(ClientSession, RefreshWithoutAnAnswerLoadsTheKnownUserOffline) {
    {
        TestClient first(service->api(), folder);
        loginWithCode(first);
    }
    // A 503 says nothing about whether the token is still good, so the stored user is loaded and
    // the login succeeds in the Offline state. For a first sign-in with a code, a server error is
    // a LoginError instead.
    service->script({{"path", "/v4/auth/o/token/"}, {"status", 503}, {"body", "down"}});
    TestClient c(service->api(), folder);
    c.get().login();
    ASSERT_TRUE(c.events.waitFor(1));
    EXPECT_EQ(c.events.events()[0].event, LoginSuccess);
    EXPECT_EQ(c.get().getState(), Offline);
    EXPECT_EQ(c.details().user.username, "mixer");
    EXPECT_TRUE(c.details().user.store);
    ReportRecorder reports;
    // Offline, the query gives back a null pointer and has already reported when it returns, so
    // the report is read without a wait.
    EXPECT_EQ(c.get().query(&ReportRecorder::callback, &reports, new request("/catalog/genres/")), nullptr);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].status, query::Offline);
    EXPECT_FALSE(reports.reports()[0].hasText);
}

TEST_F(ClientSession, RefusedStoredTokenAsksForALoginAndKeepsTheFile) {
    {
        TestClient first(service->api(), folder);
        loginWithCode(first);
    }
    // Here the service does judge the token: a 400 with invalid_grant asks for a new login, where
    // the 503 of the previous test kept the user.
    service->script({{"path", "/v4/auth/o/token/"}, {"status", 400}, {"body", {{"error", "invalid_grant"}}}});
    TestClient c(service->api(), folder);
    c.get().login();
    ASSERT_TRUE(c.events.waitFor(1));
    EXPECT_EQ(c.events.events()[0].event, LoginRequired);
    EXPECT_EQ(c.get().getState(), SignedOut);
    // No profile was stored in this run, so the user folder is not known.
    EXPECT_TRUE(fs::exists(folder + "/4711/r.txt"));
}

TEST_F(ClientSession, VersionMarkerOfAnotherMinorVersionDropsTheStoredLogins) {
    struct Case {
        const char* marker;  // nullptr: no "v.txt"
        bool dropped;
    };
    // Only major and minor count against the running v2.8.6: v2.7.3 and a missing marker drop the
    // stored login, v2.8.1 keeps it.
    for (const Case test : {Case{"v2.7.3", true}, Case{nullptr, true}, Case{"v2.8.1", false}}) {
        SCOPED_TRACE(test.marker ? test.marker : "none");
        const std::string data = freshFolder(std::string("marker-") + (test.marker ? test.marker : "none"));
        {
            TestClient first(service->api(), data);
            loginWithCode(first);
            LoginFileDetails files = first.details().login_files();
            if (test.marker) {
                // The sign-in has just written the current version, so the marker is replaced only
                // after it.
                ASSERT_TRUE(save_latest_version(files, test.marker));
            } else {
                fs::remove(data + "/v.txt");
            }
        }
        TestClient c(service->api(), data);
        // With the token request hanging, the new sign-in cannot finish and write its own files,
        // so what is found below is what the version check left.
        service->script({{"path", "/v4/auth/o/token/"}, {"hang", true}});
        c.get().login("test-code");
        usleep(300 * 1000);
        EXPECT_EQ(fs::exists(data + "/4711/r.txt"), !test.dropped);
        EXPECT_EQ(fs::exists(data + "/4711/u.txt"), !test.dropped);
        // A drop also writes the current version at once, before any sign-in succeeds. Where the
        // logins are kept, the marker stays v2.8.1 at this point.
        EXPECT_EQ(load_latest_version(c.details().login_files()), test.marker && !test.dropped ? test.marker : "v2.8.6");
        // The next row begins with a real sign-in, which would hang if the script stayed.
        clearScripts();
    }
}

TEST_F(ClientSession, LogoutDeletesTheLoginFilesPurgesAndGivesTheLogoutUrl) {
    TestClient c(service->api(), folder);
    loginWithCode(c);
    c.get().logout();
    // Read straight after logout without a wait: its event is there when the call returns.
    auto events = c.events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, LogoutUrl);
    EXPECT_EQ(events[1].message, service->api() + "/auth/logout/");
    EXPECT_EQ(c.get().getState(), SignedOut);
    // These two files make a resume possible, one naming the last user and one holding the refresh
    // token. With them gone the next start has to ask for a login.
    EXPECT_FALSE(fs::exists(folder + "/u.txt"));
    EXPECT_FALSE(fs::exists(folder + "/4711/r.txt"));
    // The profile, the database and the track folders stay, private to the user.
    EXPECT_EQ(mode(folder + "/4711/u.txt"), 0600);
    EXPECT_EQ(mode(folder + "/4711"), 0700);
    EXPECT_EQ(mode(folder + "/v.txt"), 0600);
    EXPECT_FALSE(c.details().user.store);
    EXPECT_FALSE(c.details().background_data);
    EXPECT_FALSE(c.details().play_analytics);

    // Signed out and stopped: nothing is deleted, the URL still comes.
    const std::string keep = folder + "/keep.txt";
    // A file of the test's own shows that a second logout, with no user loaded, leaves the folder
    // alone.
    ASSERT_TRUE(os::file::dump(keep, "x", 1, "wb"));
    c.get().logout();
    EXPECT_EQ(c.events.count(LogoutUrl), 2u);
    EXPECT_TRUE(fs::exists(keep));
    // A resume after logout finds no last user.
    c.get().login();
    EXPECT_EQ(c.events.events().back().event, LoginRequired);
}

TEST_F(ClientSession, OnlyTheUserWhoSignedOutIsRemovedAndOnlyWhileSignedOut) {
    TestClient c(service->api(), folder);
    std::string message;
    EXPECT_FALSE(c.get().hasSignedOutUser(folder));
    EXPECT_FALSE(c.get().removeSignedOutUserData(message));
    EXPECT_EQ(message, "No user has signed out!\n");
    loginWithCode(c);
    // Emptied so that the next comparison sees only what the following refusal writes.
    message.clear();
    EXPECT_FALSE(c.get().hasSignedOutUser(folder));
    EXPECT_FALSE(c.get().removeSignedOutUserData(message));
    EXPECT_EQ(message, "User is signed in!\n");
    EXPECT_TRUE(fs::exists(folder + "/4711/sqlite3.db"));

    const std::string other = folder + "/other";
    ASSERT_TRUE(os::file::create_dir(other, 0700));
    // A folder with a number for a name looks like that of another user, and the removal below
    // must pass it by.
    ASSERT_TRUE(os::file::create_dir(folder + "/12", 0700));
    c.get().logout();
    EXPECT_FALSE(c.get().hasSignedOutUser(other));
    EXPECT_FALSE(c.get().hasSignedOutUser(folder + "/missing"));
    // The path is the client's folder in another spelling, so the comparison cannot be one of
    // plain text.
    EXPECT_TRUE(c.get().hasSignedOutUser(folder + "/./"));
    message.clear();
    EXPECT_TRUE(c.get().removeSignedOutUserData(message));
    EXPECT_EQ(message, "");
    EXPECT_FALSE(fs::exists(folder + "/4711"));
    EXPECT_TRUE(fs::exists(folder + "/12")) << "another user's folder stays";
    // Once the data is removed there is no signed-out user left to offer, though the client is
    // still signed out.
    EXPECT_FALSE(c.get().hasSignedOutUser(folder));

    // A resume that finds nothing keeps the user who left; a sign-in with a
    // code forgets them.
    size_t seen = c.events.events().size();
    c.get().login("test-code");
    ASSERT_TRUE(c.events.waitFor(++seen));
    EXPECT_EQ(c.events.events().back().event, LoginSuccess);
    c.get().logout();
    c.get().login();
    seen += 2;
    ASSERT_TRUE(c.events.waitFor(seen));
    EXPECT_EQ(c.events.events().back().event, LoginRequired);
    EXPECT_TRUE(c.get().hasSignedOutUser(folder));
    c.get().login("test-code");
    ASSERT_TRUE(c.events.waitFor(++seen));
    EXPECT_EQ(c.events.events().back().event, LoginSuccess);
    EXPECT_FALSE(c.get().hasSignedOutUser(folder));
}

TEST_F(ClientSession, OfflineFilesNeedALoadedUser) {
    TestClient c(service->api(), folder);
    // The callback may be null: the return value alone says whether the track was accepted.
    EXPECT_FALSE(c.get().addOfflineFile(1001, nullptr, nullptr));
    c.get().removeOfflineFile(1001);
    loginWithCode(c);
    EXPECT_TRUE(c.get().addOfflineFile(1001, nullptr, nullptr));
    // The file appears some time after addOfflineFile has returned, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return fs::exists(folder + "/4711/tr/1001.trk"); }));
    c.get().logout();
    EXPECT_FALSE(c.get().addOfflineFile(1002, nullptr, nullptr));
}

// The SDK's log sinks are made once per process, so this needs a process in
// which no client was made before (ctest runs every test in its own).
TEST_F(ClientSession, TokensAndSecretsNeverReachTheLog) {
    const std::string data = folder;
    // The body reports trouble by throwing, and the parent sees only the exit code; 0 means it ran
    // to its end.
    const int code = runInChild([&] {
        // The log is written to the working directory, so the child moves to the test's folder
        // before it makes a client.
        fs::current_path(data);
        std::string first, renewed;
        {
            // Trace level and network logging make the log as talkative as these settings can,
            // which is when a secret would most likely show up.
            TestClient c(service->api(), data + "/client",
                         ClientSettings{{{"log_enable", "true"}, {"log_level", "trace"}, {"debug_networking", "true"}}});
            c.get().login("the-client-secret", "mixer", "secret-pass");
            if (!c.events.waitFor(1) || c.events.events()[0].event != LoginSuccess) throw std::runtime_error("login");
            first = c.details().refresh_token;
            // With its access token expired, the client has to refresh before the query can
            // succeed, which brings a second refresh token into play.
            service->setState({{"expireAccessTokens", true}});
            ReportRecorder reports;
            c.get().query(&ReportRecorder::callback, &reports, new request("/my/streaming-quality/"));
            if (!reports.waitFor(1) || reports.reports()[0].status != query::Success) throw std::runtime_error("query");
            renewed = c.details().refresh_token;
            c.get().logout();
        }
        const std::string log = readText(data + "/dudovozi.log");
        // An empty log would pass the search below without proving anything, so a network line has
        // to be there first.
        if (log.find("CURL - ") == std::string::npos) throw std::runtime_error("nothing was logged");
        // The two prefixes catch access and refresh tokens whose numbers the test does not know.
        // If a token had been read as empty, it would match at position 0 and fail the test
        // instead of being skipped.
        for (const std::string& secret : {std::string("secret-pass"), std::string("the-client-secret"), first, renewed,
                                          std::string("4711-access-"), std::string("4711-refresh-")})
            if (log.find(secret) != std::string::npos) throw std::runtime_error("logged: " + secret);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
