// The query path of a signed-in client: answers by state, the mapping of
// replies to statuses and paging figures, cancellation, and the one token
// refresh behind a 401.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/state_change.h"

using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// The tests script replies on service and start queries with send(). It gives back the query's
// cancel flag, or null when the client answered at once without asking the service.
class ClientQuery : public ClientOnStandIn {};

TEST_F(ClientQuery, StatesWithoutAnOnlineUserAnswerAtOnce) {
    ReportRecorder signedOut;
    EXPECT_EQ(send(signedOut, "/catalog/genres/"), nullptr);
    // The report is there as soon as send() returns, so no wait is needed.
    ASSERT_EQ(signedOut.reports().size(), 1u);
    EXPECT_EQ(signedOut.reports()[0].status, query::LoginRequired);
    EXPECT_EQ(signedOut.reports()[0].text, "Login required.");
    EXPECT_TRUE(signedOut.reports()[0].hasRequest);

    // The hanging token request keeps the login from finishing, which holds the client in its
    // updating state for the second query.
    service->script({{"path", "/v4/auth/o/token/"}, {"hang", true}});
    c->get().login("test-code");
    ReportRecorder updating;
    EXPECT_EQ(send(updating, "/catalog/genres/"), nullptr);
    ASSERT_EQ(updating.reports().size(), 1u);
    EXPECT_EQ(updating.reports()[0].status, query::UpdatingUser);
    EXPECT_EQ(updating.reports()[0].text, "Refreshing user, try again later.");
    // Neither of the two queries may have reached the service.
    EXPECT_TRUE(requestsTo(*service, "/catalog/genres/").empty());
}

TEST_F(ClientQuery, RepliesBecomeStatusesResultsAndPagingFigures) {
    login();
    const nlohmann::json results = nlohmann::json::array({1, 2, 3});
    const std::string next = service->api() + "/catalog/genres/?page=2&per_page=20";
    // One scripted reply and the report expected from it. The result is the "results" member when
    // the body has one, otherwise the whole JSON body.
    struct Case {
        const char* name;
        int status;
        nlohmann::json body;
        query::status expected;
        // In order: count, per_page, page and number of pages.
        std::vector<int> counts;
        std::string result;  // printed tree, "" for none
        std::string nextLink;
        const char* text = nullptr;  // the body when null
    };
    // A page of "1/3" gives page 1 of 3. With a plain "2" the number of pages is worked out: 45
    // entries at 20 a page round up to 3. Without per_page all four figures stay 0, and a per_page
    // of 0 keeps the count but gives no pages, as there is nothing to divide by. Text that is not
    // JSON turns a 200 into HttpError, while a 403 keeps its own status; an empty or blank body is
    // a success without a result.
    const Case cases[] = {
        {"page with count", 200, {{"count", 45}, {"per_page", 20}, {"page", "1/3"}, {"results", results}, {"next", next}},
         query::Success, {45, 20, 1, 3}, "[1,2,3]", "/catalog/genres/?page=2&per_page=20"},
        {"page without its count", 200, {{"count", 45}, {"per_page", 20}, {"page", "2"}, {"results", results}},
         query::Success, {45, 20, 2, 3}, "[1,2,3]", ""},
        {"count without per_page", 200, {{"count", 45}, {"results", results}}, query::Success, {0, 0, 0, 0}, "[1,2,3]", ""},
        {"per_page 0", 200, {{"count", 45}, {"per_page", 0}}, query::Success, {45, 0, 0, 0}, R"({"count":45,"per_page":0})", ""},
        {"HTML page", 200, "<!DOCTYPE html><html><body>Bad gateway</body></html>", query::HttpError, {0, 0, 0, 0}, "",
         "", kUnreadableReply},
        {"JSON cut short", 200, R"({"count":45,"per_page":20,"results":[1,2)", query::HttpError, {0, 0, 0, 0}, "", "",
         kUnreadableReply},
        {"empty body", 200, "", query::Success, {0, 0, 0, 0}, "", ""},
        {"blank body", 201, " \r\n", query::Success, {0, 0, 0, 0}, "", ""},
        {"404", 404, {{"detail", "Not found."}}, query::NotFound, {0, 0, 0, 0}, R"({"detail":"Not found."})", ""},
        {"400", 400, {{"q", "bad"}}, query::BadRequest, {0, 0, 0, 0}, R"({"q":"bad"})", ""},
        {"403", 403, "no", query::Forbidden, {0, 0, 0, 0}, "", ""},
        {"500", 500, "oops", query::HttpError, {0, 0, 0, 0}, "", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A string is sent as its bare text. dump() would put it in quotes and make valid JSON of
        // the HTML page and the cut-off reply.
        const std::string body = test.body.is_string() ? test.body.get<std::string>() : test.body.dump();
        service->script({{"path", "/v4/catalog/genres/"}, {"status", test.status}, {"body", body}});
        ReportRecorder reports;
        EXPECT_NE(send(reports, "/catalog/genres/"), nullptr);
        ASSERT_TRUE(reports.waitFor(1));
        // Leaves time for a wrong second report to arrive before they are counted.
        usleep(50 * 1000);
        ASSERT_EQ(reports.reports().size(), 1u);
        const QueryReport report = reports.reports()[0];
        EXPECT_EQ(report.status, test.expected);
        // Error replies pass their body on unchanged too; the unreadable 200 replies have it
        // replaced by a fixed text.
        EXPECT_EQ(report.text, test.text ? test.text : body);
        EXPECT_EQ(report.counts(), test.counts);
        EXPECT_EQ(report.hasResult, !test.result.empty());
        if (!test.result.empty()) {
            // Comparing parsed trees keeps spacing and key order out of the test.
            EXPECT_EQ(nlohmann::json::parse(report.result), nlohmann::json::parse(test.result));
        }
        // The service's base address is cut from the link, so what remains has the form that
        // send() takes as a path.
        EXPECT_EQ(reports.nextLinks()[0], test.nextLink);
    }
}

// Cancelling changes the outcome only if a reply arrives. A dropped connection is CantConnect with
// or without it, whereas a 200 and a 403 both become Unauthorized with the same text.
TEST_F(ClientQuery, TransportFailuresAndCancelledQueriesAreReportedOnce) {
    login();
    struct Case {
        const char* name;
        nlohmann::json script;
        bool cancel;
        query::status expected;
        const char* text;
    };
    const Case cases[] = {
        {"dropped connection", {{"path", "/v4/catalog/genres/"}, {"drop", "before-reply"}}, false, query::CantConnect,
         "Can't connect to Dudovozi."},
        {"dropped and cancelled", {{"path", "/v4/catalog/genres/"}, {"drop", "before-reply"}, {"delayMs", 300}}, true,
         query::CantConnect, "Can't connect to Dudovozi."},
        {"cancelled 200", {{"path", "/v4/catalog/genres/"}, {"delayMs", 300}}, true, query::Unauthorized,
         "401 Not Authorized (not authenticated)"},
        {"cancelled 403", {{"path", "/v4/catalog/genres/"}, {"status", 403}, {"body", "{}"}, {"delayMs", 300}}, true,
         query::Unauthorized, "401 Not Authorized (not authenticated)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        service->script(test.script);
        ReportRecorder reports;
        std::atomic<bool>* cancelled = send(reports, "/catalog/genres/");
        ASSERT_NE(cancelled, nullptr);
        // The cancelled cases delay their ending by 300 ms, so the flag is set while the query is
        // still under way.
        if (test.cancel) *cancelled = true;
        ASSERT_TRUE(reports.waitFor(1));
        usleep(100 * 1000);
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_EQ(reports.reports()[0].status, test.expected);
        EXPECT_EQ(reports.reports()[0].text, test.text);
        // A cancelled 200 must not hand its data over either.
        EXPECT_FALSE(reports.reports()[0].hasResult);
    }
}

TEST_F(ClientQuery, ExpiredTokenIsRefreshedOnceAndTheQuerySentAgain) {
    login();
    service->setState({{"expireAccessTokens", true}});
    // Both queries meet the 401 while the refresh is slow: the one handled
    // first waits for it, the other hears UpdatingUser.
    service->script({{"path", "/v4/auth/o/token/"}, {"delayMs", 500}});
    // Either query may be the one that gets refreshed, depending on which 401 is handled first.
    // The test therefore sorts the two reports by status below instead of expecting an order.
    ReportRecorder first, second;
    ASSERT_NE(send(first, "/my/streaming-quality/"), nullptr);
    ASSERT_NE(send(second, "/my/streaming-quality/"), nullptr);
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    usleep(200 * 1000);
    ASSERT_EQ(first.reports().size(), 1u);
    ASSERT_EQ(second.reports().size(), 1u);
    const bool firstRetried = first.reports()[0].status == query::Success;
    const QueryReport retried = firstRetried ? first.reports()[0] : second.reports()[0];
    const QueryReport refused = firstRetried ? second.reports()[0] : first.reports()[0];
    EXPECT_EQ(refused.status, query::UpdatingUser);
    EXPECT_EQ(retried.status, query::Success);
    EXPECT_EQ(nlohmann::json::parse(retried.text), (nlohmann::json{{"quality", "high"}}));
    const auto tokens = requestsTo(*service, "/auth/o/token/");
    // Two refused queries may cause just one token request, and it has to use the refresh token
    // instead of a new login.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(formField(tokens[0]["body"], "grant_type"), "refresh_token");
    // Two requests met the 401 and one was sent again, which makes three. The refused query is not
    // repeated.
    EXPECT_EQ(requestsTo(*service, "/my/streaming-quality/").size(), 3u);
    EXPECT_EQ(c->get().getState(), Online);
    // The second load made nothing new and said nothing.
    EXPECT_EQ(c->events.events().size(), 1u);
    EXPECT_EQ(c->details().user.username, "mixer");
}

TEST_F(ClientQuery, AQueryWaitingForAFailedRefreshIsToldLoginRequired) {
    struct Case {
        const char* name;
        nlohmann::json token;
        // The event expected after the login's own. LoginSuccess marks the case in which no
        // further event comes.
        partnerEvent event;
        query::status expected;
    };
    const Case cases[] = {
        {"invalid_grant", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}, LoginRequired,
         query::LoginRequired},
        {"refused otherwise", {{"status", 400}, {"body", R"({"error":"invalid_client"})"}}, LoginError,
         query::LoginRequired},
        {"refresh not JSON", {{"status", 200}, {"body", "{"}}, LoginError, query::LoginRequired},
        // The user is loaded Offline and the waiting query, sent again, answered
        // by that state instead of a LoginSuccess event.
        {"no answer", {{"status", 502}, {"body", "gateway"}}, LoginSuccess, query::Offline},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case needs a new client in its own folder, since the case before leaves its client
        // signed out or offline.
        c = std::make_unique<TestClient>(service->api(), freshFolder(std::string("refresh-") + test.name));
        login();
        service->setState({{"expireAccessTokens", true}});
        nlohmann::json script = test.token;
        // The table gives just the reply; the path is the same for each case and is added here.
        script["path"] = "/v4/auth/o/token/";
        service->script(script);
        ReportRecorder reports;
        ASSERT_NE(send(reports, "/my/streaming-quality/"), nullptr);
        ASSERT_TRUE(reports.waitFor(1));
        const bool reloaded = test.event == LoginSuccess;
        if (!reloaded) {
            // The login made the first event and the failed refresh makes the second. When the
            // user is reloaded instead, waiting for a second one would be in vain.
            ASSERT_TRUE(c->events.waitFor(2));
        }
        usleep(100 * 1000);
        ASSERT_EQ(reports.reports().size(), 1u);
        // The query hears LoginRequired after a LoginError event as well, so the event and the
        // query status have to be checked apart.
        EXPECT_EQ(reports.reports()[0].status, test.expected);
        if (reloaded) {
            EXPECT_EQ(c->events.events().size(), 1u);
            EXPECT_EQ(c->get().getState(), Offline);
        } else {
            ASSERT_EQ(c->events.events().size(), 2u);
            EXPECT_EQ(c->events.events()[1].event, test.event);
        }
        if (test.event == LoginRequired) {
            // No purge: the user's objects stay.
            EXPECT_TRUE(c->details().user.store);
            // Keeping the user's objects in memory does not extend to this file, which must be
            // absent from the folder after invalid_grant.
            EXPECT_FALSE(std::filesystem::exists(c->details().user.user_folder + "/r.txt"));
        }
    }
}

// The reply never comes, so a logout that waited for it would not return. The query must still be
// reported exactly once.
TEST_F(ClientQuery, LogoutWithAQueryInFlightReportsItAndDoesNotWait) {
    login();
    service->script({{"path", "/v4/catalog/genres/"}, {"hang", true}});
    ReportRecorder reports;
    ASSERT_NE(send(reports, "/catalog/genres/"), nullptr);
    // Gives the request time to reach the service, so that logout meets it in flight.
    usleep(200 * 1000);
    c->get().logout();
    ASSERT_TRUE(reports.waitFor(1));
    usleep(100 * 1000);
    ASSERT_EQ(reports.reports().size(), 1u);
    // Dropped while the requests are killed, or finished after the purge
    // resumed them and found the client stopped.
    const query::status status = reports.reports()[0].status;
    // Which of the two happens is a matter of timing, so both statuses pass.
    EXPECT_TRUE(status == query::CantConnect || status == query::LoginRequired) << status;
}

TEST_F(ClientQuery, PurgeDuringAPlaylistFetchFinishes) {
    login();
    service->script({{"path", "/v4/my/playlists/"}, {"delayMs", 400}});
    ReportRecorder reports;
    {
        // The client lock is held while the user's playlists are reached, as they are shared with
        // other threads. The block ends before logout(), which needs the same lock for its purge.
        auto held = c->details().lock.lock();
        c->details().user.playlists->get_playlists(1, PartnerQueryCallback{&c->get(), &ReportRecorder::callback, &reports});
    }
    // The reply takes 400 ms, so after 100 ms the fetch is still running when the purge begins.
    usleep(100 * 1000);
    // The playlist worker asks the client lock whether the user is offline
    // while the purge waits for it.
    c->get().logout();
    // The worker holds a bare pointer to reports, so the test must not return before the report is
    // in. Its status is left open; what counts is that neither side blocks the other.
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(c->details().user.playlists);
}

}  // namespace
