// The token refresh behind a 401, for every signed-in request: once per
// request and only for requests that carried the token; a client stopped
// during a refresh sends nothing more; a grant never follows a redirect to
// another origin; and with a service that rotates its refresh tokens, a
// process killed right after a refresh still resumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/stored_logins.h"

using namespace dudovozi;
using namespace dudovozi_test;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

size_t refreshGrants(StandInService& service) {
    size_t grants = 0;
    for (const auto& record : requestsTo(service, "/auth/o/token/"))
        if (formField(record["body"], "grant_type") == "refresh_token") ++grants;
    return grants;
}

class TokenRefresh : public ClientOnStandIn {};

TEST_F(TokenRefresh, A401ToARequestWithoutTheTokenIsTheAnswer) {
    login();
    StandInService other;
    other.script({{"path", "/v4/catalog/genres/"}, {"status", 401}, {"times", 1000},
                  {"body", R"({"detail":"Authentication credentials were not provided."})"}});
    ReportRecorder reports;
    ASSERT_NE(send(reports, other.api() + "/catalog/genres/"), nullptr);
    ASSERT_TRUE(reports.waitFor(1));
    usleep(300 * 1000);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].status, query::Unauthorized);
    const auto asked = other.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(StandInService::header(asked[0], "Authorization"), "");
    EXPECT_TRUE(requestsTo(*service, "/auth/o/token/").empty());
    EXPECT_EQ(c->get().getState(), Online);
}

TEST_F(TokenRefresh, EachRequestRefreshesAtMostOnceAndThenHearsThe401) {
    login();
    // The service refuses the fresh token too: one refresh, one more try.
    service->script({{"path", "/v4/my/streaming-quality/"}, {"status", 401}, {"times", 1000},
                     {"body", R"({"detail":"Invalid token."})"}});
    ReportRecorder reports;
    ASSERT_NE(send(reports, "/my/streaming-quality/"), nullptr);
    ASSERT_TRUE(reports.waitFor(1));
    service->script({{"path", "/v4/catalog/tracks/1001/download/"}, {"status", 401}, {"times", 1000},
                     {"body", R"({"detail":"Invalid token."})"}});
    LoadRecorder loads;
    ASSERT_NE(c->get().getTrackReader(&LoadRecorder::callback, &loads, 1001), nullptr);
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1001, &end));
    usleep(300 * 1000);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].status, query::Unauthorized);
    EXPECT_EQ(end.status, load::LoginRequired);
    EXPECT_EQ(requestsTo(*service, "/my/streaming-quality/").size(), 2u);
    EXPECT_EQ(requestsTo(*service, "/catalog/tracks/1001/download/").size(), 2u);
    EXPECT_EQ(refreshGrants(*service), 2u);
    EXPECT_EQ(c->get().getState(), Online);
}

TEST_F(TokenRefresh, TrackMetadataAndPlaylistsMeetingAnExpiredTokenShareOneRefresh) {
    login();
    service->setState({{"expireAccessTokens", true}});
    // Slow enough that both requests meet the 401 before it is done.
    service->script({{"path", "/v4/auth/o/token/"}, {"delayMs", 400}});
    LoadRecorder loads;
    ReportRecorder playlists;
    void* reader = c->get().getTrackReader(&LoadRecorder::callback, &loads, 1001);
    ASSERT_NE(reader, nullptr);
    c->get().getPlaylists(&ReportRecorder::callback, &playlists, 1);
    LoadReport end{};
    ASSERT_TRUE(loads.waitForEnd(1001, &end));
    ASSERT_TRUE(playlists.waitFor(1));
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_EQ(playlists.reports()[0].status, query::Success);
    EXPECT_EQ(refreshGrants(*service), 1u);
    EXPECT_EQ(requestsTo(*service, "/catalog/tracks/1001/download/").size(), 2u);
    EXPECT_EQ(requestsTo(*service, "/my/playlists/").size(), 2u);
    EXPECT_EQ(c->get().getState(), Online);
    // One sign-in event: the refresh's load says nothing.
    EXPECT_EQ(c->events.events().size(), 1u);
    c->get().releaseTrackReader(reader);
}

TEST_F(TokenRefresh, AStopDuringARefreshSendsNothingMoreAndAnswersTheWaitingQuery) {
    login();
    service->setState({{"expireAccessTokens", true}});
    service->script({{"path", "/v4/auth/o/token/"}, {"delayMs", 600}});
    ReportRecorder reports;
    ASSERT_NE(send(reports, "/my/streaming-quality/"), nullptr);
    ASSERT_TRUE(eventually([&] { return refreshGrants(*service) == 1; }));
    const size_t before = service->requests().size();
    c->get().stop();
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.reports()[0].status, query::LoginRequired);
    // Destroyed at once, as a host's release does when no call holds the
    // client: the end waits for the grant's answer, which sends nothing.
    c.reset();
    EXPECT_EQ(service->requests().size(), before) << service->requests().dump(1);
    EXPECT_EQ(reports.reports().size(), 1u);
    // The service rotated the token the grant carried; the new one is stored.
    TestClient next(service->api(), folder);
    next.get().login();
    ASSERT_TRUE(next.events.waitFor(1));
    EXPECT_EQ(next.events.events()[0].event, LoginSuccess);
}

TEST_F(TokenRefresh, AGrantRedirectedToAnotherOriginSendsNothingThereAndKeepsTheLogin) {
    login();
    c.reset();
    StandInService other;
    service->script({{"path", "/v4/auth/o/token/"}, {"status", 307},
                     {"headers", {{"Location", other.api() + "/auth/o/token/"}}}});
    c = std::make_unique<TestClient>(service->api(), folder);
    c->get().login();
    ASSERT_TRUE(c->events.waitFor(1));
    // No answer from the service: the known user is loaded Offline.
    EXPECT_EQ(c->get().getState(), Offline);
    EXPECT_TRUE(other.requests().empty()) << other.requests().dump(1);
    c.reset();
    TestClient next(service->api(), folder);
    next.get().login();
    ASSERT_TRUE(next.events.waitFor(1));
    EXPECT_EQ(next.events.events()[0].event, LoginSuccess);
    EXPECT_EQ(next.get().getState(), Online);
}

// ---- a kill right after a refresh, with rotating refresh tokens -------------------

// What the test below runs in its child process (the test binary itself,
// started again on that test with the folder in its environment): resumes
// the stored login, then, in the query mode, sends queries until killed.
[[noreturn]] void resumeThenQueryUntilKilled(const char* folder) {
    const char* api = getenv("QUILLON_KILL_API");
    const char* mode = getenv("QUILLON_KILL_MODE");
    if (!api || !mode) _exit(2);
    alarm(30);  // never outlives its test
    TestClient c(api, folder);
    c.get().login();
    if (!c.events.waitFor(1) || c.events.events()[0].event != LoginSuccess) _exit(3);
    for (;;) {
        if (std::string(mode) == "query") {
            ReportRecorder reports;
            c.get().query(&ReportRecorder::callback, &reports, new request("/my/streaming-quality/"));
            reports.waitFor(1);
        }
        usleep(20 * 1000);
    }
}

TEST(RefreshKill, AKillRightAfterARotatingRefreshNeverLosesTheStoredLogin) {
    if (const char* target = getenv("QUILLON_KILL_FOLDER")) resumeThenQueryUntilKilled(target);
    StandInService service;
    struct Case {
        const char* name;
        const char* mode;       // "resume": killed in the start's own refresh; "query": in a query's
        int delayMs;            // after the refreshed profile request was seen
        bool profileHangs;
    };
    const Case cases[] = {
        {"resume +0", "resume", 0, false},       {"resume +20", "resume", 20, false},
        {"resume +100", "resume", 100, false},   {"resume, profile unanswered", "resume", 50, true},
        {"query +0", "query", 0, false},         {"query +20", "query", 20, false},
        {"query +100", "query", 100, false},     {"query, profile unanswered", "query", 50, true},
    };
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = freshFolder("kill-" + std::to_string(index++));
        {
            TestClient first(service.api(), folder);
            first.get().login("test-code");
            ASSERT_TRUE(first.events.waitFor(1));
            ASSERT_EQ(first.events.events()[0].event, LoginSuccess);
        }
        service.clearRequests();
        service.clearScripts();
        const bool viaQuery = std::string(test.mode) == "query";
        // The query meets a 401 once: the refresh is the query's.
        if (viaQuery) service.script({{"path", "/v4/my/streaming-quality/"}, {"status", 401}, {"body", "{}"}});
        // The profile of the refresh that is killed: the second in the query mode.
        const size_t profiles = viaQuery ? 2 : 1;
        if (test.profileHangs) {
            // Scripts are taken in order: the start's own profile first.
            if (viaQuery)
                service.script({{"path", "/v4/my/account/"}, {"status", 200},
                                {"body", R"({"id":4711,"username":"mixer"})"}});
            service.script({{"path", "/v4/my/account/"}, {"hang", true}});
        }

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("QUILLON_KILL_FOLDER", folder.c_str(), 1);
            setenv("QUILLON_KILL_API", service.api().c_str(), 1);
            setenv("QUILLON_KILL_MODE", test.mode, 1);
            execl("/proc/self/exe", "refresh-kill-target",
                  "--gtest_filter=RefreshKill.AKillRightAfterARotatingRefreshNeverLosesTheStoredLogin",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const bool seen = eventually([&] { return requestsTo(service, "/my/account/").size() >= profiles; },
                                     std::chrono::seconds(20));
        usleep(test.delayMs * 1000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(seen) << service.requests().dump(1);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(refreshGrants(service), viaQuery ? 2u : 1u);
        service.clearScripts();

        // The service has rotated the token the process started with: only
        // the one it got from the refresh resumes.
        TestClient next(service.api(), folder);
        next.get().login();
        ASSERT_TRUE(next.events.waitFor(1));
        EXPECT_EQ(next.events.events()[0].event, LoginSuccess) << next.events.events()[0].message;
        EXPECT_EQ(next.get().getState(), Online);
    }
}

}  // namespace
