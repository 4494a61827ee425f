// The networking facade, its manager and workers against the stand-in
// service: default headers and authorization, base-URL expansion, downloads
// without the token, the kill flag, route analytics feeding, callbacks that
// throw or send again, and the Services bundle's debug hook-up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "StandInService.h"
#include "TestSupport.h"
#include "dudovozi/http_manager.h"
#include "dudovozi/networking.h"
#include "dudovozi/services.h"

namespace fs = std::filesystem;
using dudovozi::Networking;
using dudovozi::Response;
using dudovozi::request;
using dudovozi_test::StandInService;

namespace {

// Collects completion reports and lets the test wait for them.
struct Replies {
    // Guards seen, as the callbacks append to it while the test is waiting or counting.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Response>> seen;  // request URL after the callback, response

    // The returned callback keeps a pointer to this object, so the object must still exist
    // whenever a request that uses it may report. It can be called for several requests and copies
    // each response, since the reference is the caller's.
    dudovozi::CompletionCallback callback() {
        return [this](request* req, Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(req->url ? req->url : "", response);
            changed.notify_all();
        };
    }
    // Because the condition is checked first, replies that came in before the call count as well.
    // Returns false when fewer than count have arrived within the limit.
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return seen.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

// Polls every 5 ms, for states that nobody signals, such as the number of running requests. The
// last check after the loop still catches a condition that came true during the final sleep.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

std::unique_ptr<request> get(const std::string& url) { return std::make_unique<request>(url.c_str()); }

using NetworkingTest = dudovozi_test::StandInTest;

// Raw header blocks as libcurl put them on the wire.
int captureHeadersOut(void*, curl_infotype kind, char* data, size_t size, void* userData) {
    // libcurl reports other traffic and its own messages through the same callback. Just the
    // header blocks it sent are kept.
    if (kind != CURLINFO_HEADER_OUT) return 0;
    auto* sink = static_cast<std::pair<std::mutex, std::string>*>(userData);
    // Transfers may run on other threads than the test, so the text is appended under the lock
    // that travels with it.
    std::lock_guard<std::mutex> lock(sink->first);
    // The data has no terminating zero, so the size must be passed along.
    sink->second.append(data, size);
    return 0;
}

TEST_F(NetworkingTest, DefaultHeadersAndAuthorizationGoOutAsStored) {
    // Declared outside the inner block so that it outlives the networking layer, which writes to
    // it through a raw pointer.
    std::pair<std::mutex, std::string> wire;
    Replies replies;
    {
        Networking net(service->api().c_str(), 30);
        net.add_header("User-Agent: devadurerur/v2.8.6");
        // For default headers the first value of a name stays, so the service must see the first
        // agent and not this one.
        net.add_header("User-Agent: second/1.0");
        net.add_header("X-LINK-DEVICE-ID", "device-42");
        EXPECT_FALSE(net.is_auth_set());
        net.set_authorization("Bearer stale");
        // The authorization works the other way round: the later value replaces the earlier, and
        // "stale" must not reach the wire.
        net.set_authorization("Bearer test-access-token");
        EXPECT_TRUE(net.is_auth_set());
        net.enable_debugging(captureHeadersOut, &wire);
        auto q = get("/my/account/");
        q->addHeader("X-Extra", dudovozi::Borrow, "per-request", dudovozi::Borrow);
        net.send(std::move(q), replies.callback());
        ASSERT_TRUE(replies.waitFor(1));
    }
    // The layer is gone by now, so nothing can still be appending to seen or wire while they are
    // read.
    const Response& response = replies.seen[0].second;
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, "{\"id\":4711,\"username\":\"mixer\"}");
    const auto records = service->requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(StandInService::header(records[0], "User-Agent"), "devadurerur/v2.8.6");
    EXPECT_EQ(StandInService::header(records[0], "X-LINK-DEVICE-ID"), "device-42");
    EXPECT_EQ(StandInService::header(records[0], "X-Extra"), "per-request");
    // The raw bytes show the stored spelling, without a space after the colon here and with one in
    // the agent line. The parsed headers of the service would not be a proof of that.
    EXPECT_NE(wire.second.find("\r\nAuthorization:Bearer test-access-token\r\n"), std::string::npos) << wire.second;
    EXPECT_NE(wire.second.find("\r\nUser-Agent: devadurerur/v2.8.6\r\n"), std::string::npos);
    EXPECT_EQ(wire.second.find("stale"), std::string::npos);
}

TEST_F(NetworkingTest, ApiPathsExpandAgainstTheBaseUrl) {
    Replies replies;
    {
        Networking net(service->api().c_str(), 30);
        // A plain path is appended to the whole base and lands under /v4, whereas <@base> stands
        // for the host root and drops it.
        net.send(get("/catalog/genres/"), replies.callback());
        net.send(get("<@base>/search/v1/tracks"), replies.callback());
        ASSERT_TRUE(replies.waitFor(2));
    }
    // The two requests run side by side and may arrive in either order, so they are compared as
    // sets.
    std::set<std::string> paths;
    for (const auto& record : service->requests()) paths.insert(record.value("target", ""));
    EXPECT_EQ(paths, (std::set<std::string>{"/v4/catalog/genres/", "/search/v1/tracks"}));
    std::set<std::string> urlsAfter;
    for (const auto& [url, response] : replies.seen) {
        EXPECT_EQ(response.code, 200) << url;
        urlsAfter.insert(url);
    }
    // When the callback runs, the request shows its URL as it was sent in, not the expanded form.
    EXPECT_EQ(urlsAfter, (std::set<std::string>{"/catalog/genres/", "<@base>/search/v1/tracks"}));
}

TEST(BaseUrl, StrippedDownToTheHostRoot) {
    EXPECT_EQ(dudovozi::get_stripped_down_base_url("https://api.example.test/v4"),
              (std::pair<int, std::string>{0, "https://api.example.test/"}));
    // A missing scheme becomes http. The port and the query survive, and just the path is cut down
    // to a slash.
    EXPECT_EQ(dudovozi::get_stripped_down_base_url("api.example.test:8443/v4?x=1"),
              (std::pair<int, std::string>{0, "http://api.example.test:8443/?x=1"}));
    const auto bad = dudovozi::get_stripped_down_base_url("http://exa mple.test/v4");
    // The space in the host cannot be parsed, which gives a non-zero code together with an empty
    // string.
    EXPECT_NE(bad.first, 0);
    EXPECT_EQ(bad.second, "");
}

TEST(BaseUrl, AbsoluteUrlsAndTheApiHost) {
    // The API host must match in scheme, host and port. Case is ignored and an explicit 443 equals
    // the default of https, but 8443 or plain http does not match. A host that merely begins with
    // the API's name is a different host. A URL deeper in the query does not make a path absolute.
    struct Case {
        const char* url;
        bool absolute;
        bool apiHost;  // against https://api.example.test/v4
    } cases[] = {
        {"https://api.example.test/search/v1/tracks?page=2", true, true},
        {"HTTPS://API.Example.test:443/v4/catalog/", true, true},
        {"http://api.example.test/search/", true, false},
        {"https://api.example.test:8443/v4/", true, false},
        {"https://cdn.example.test/v4/", true, false},
        {"https://api.example.test.evil.test/v4/", true, false},
        {"/catalog/genres/?next=https://x.test/", false, false},
        {"<@base>/search/v1/tracks", false, false},
        {"://no-scheme.test/", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dudovozi::is_absolute_url(c.url), c.absolute) << c.url;
        EXPECT_EQ(dudovozi::is_api_host(c.url, "https://api.example.test/v4"), c.apiHost) << c.url;
    }
}

TEST_F(NetworkingTest, AnUnparsableBaseFailsOnlyBaseRelativePaths) {
    Replies replies;
    Networking net("http://exa mple.test/v4", 5);
    net.send(get("<@base>/search/v1/tracks"), replies.callback());
    ASSERT_TRUE(replies.waitFor(1));
    // The number equals CURLE_URL_MALFORMAT, so the status text is what shows that the base was
    // refused before any transfer.
    EXPECT_EQ(replies.seen[0].second.code, 3);
    EXPECT_EQ(replies.seen[0].second.status, "Invalid base url.");
    EXPECT_FALSE(replies.seen[0].second.success);
    EXPECT_EQ(replies.seen[0].first, "<@base>/search/v1/tracks");
    net.send(get("/my/account/"), replies.callback());
    ASSERT_TRUE(replies.waitFor(2));
    // A plain path needs no parsed base. It is simply appended, and libcurl then rejects the
    // result itself.
    EXPECT_EQ(replies.seen[1].second.code, CURLE_URL_MALFORMAT) << "appended to the base and tried";
}

TEST_F(NetworkingTest, DownloadsNeverCarryTheAuthorization) {
    Replies replies;
    std::string bytes;
    {
        Networking net(service->api().c_str(), 30);
        net.add_header("User-Agent: devadurerur/v2.8.6");
        net.set_authorization("Bearer test-access-token");
        net.download(get(service->url() + "/media/1003"),
                     [&](char* data, size_t length, size_t, size_t) {
                         bytes.append(data, length);
                         // Returning the full length reports the chunk as taken, following
                         // libcurl's rule for write callbacks.
                         return length;
                     },
                     replies.callback());
        // Waiting here fixes the order of the replies, so that the first entry below is the
        // download.
        ASSERT_TRUE(replies.waitFor(1));
        net.send(get("/catalog/tracks/1003/download/"), replies.callback());
        ASSERT_TRUE(replies.waitFor(2));
    }
    EXPECT_EQ(replies.seen[0].second.code, 200);
    EXPECT_EQ(bytes.size(), 32768u);
    const auto records = service->requests();
    // The download accounts for two requests, a size probe and the body, and the API call is the
    // third.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        const bool media = record.value("path", "").rfind("/media/", 0) == 0;
        SCOPED_TRACE(record.dump());
        EXPECT_EQ(StandInService::header(record, "User-Agent"), "devadurerur/v2.8.6");
        // The token is expected on the API call and missing on both media requests, though all
        // went through the same layer. The agent header goes out with each of them.
        EXPECT_EQ(StandInService::header(record, "Authorization"), media ? "" : "Bearer test-access-token");
    }
    EXPECT_EQ(replies.seen[1].second.code, 200);
}

TEST_F(NetworkingTest, KillFlagDropsNewAndFinishingRequests) {
    Replies replies;
    Networking net(service->api().c_str(), 30);
    // A request sent while the flag is up is dropped at once: it neither counts as running nor
    // reports to its callback.
    net.kill_requests();
    net.send(get("/catalog/genres/"), replies.callback());
    EXPECT_EQ(net.num_requests(), 0u);
    net.resume_requests();
    net.send(get("/catalog/genres/"), replies.callback());
    ASSERT_TRUE(replies.waitFor(1));
    // One request at the service means that the dropped one was not kept and sent after the flag
    // was lifted.
    EXPECT_EQ(service->requests().size(), 1u);

    // In flight when the flag goes up: the worker ends without a report.
    service->script({{"path", "/v4/catalog/charts/"}, {"delayMs", 300}});
    net.send(get("/catalog/charts/"), replies.callback());
    // The flag may go up just after the service has seen the request. Earlier, the request could
    // be dropped before it started, which is the case already tested above.
    ASSERT_TRUE(waitUntil([&] { return service->requests().size() == 2; }));
    net.kill_requests();
    ASSERT_TRUE(waitUntil([&] { return net.num_requests() == 0; }));
    // The count is still that of the earlier reply, so the interrupted request did not call back.
    EXPECT_EQ(replies.count(), 1u);
}

TEST_F(NetworkingTest, DestroyingTheLayerAbandonsHangingTransfers) {
    // One transfer gets no answer and the other trickles, so that neither can end by itself while
    // the layer is being destroyed.
    service->script({{"path", "/v4/my/account/"}, {"hang", true}});
    service->script({{"method", "GET"}, {"path", "/media/1002"}, {"status", 200},
                     {"body", std::string(131072, 'x')}, {"throttle", 2000}});
    Replies replies;
    // With a limit of 600 seconds, a quick end below cannot come from a transfer timeout.
    auto net = std::make_unique<Networking>(service->api().c_str(), 600);
    net->send(get("/my/account/"), replies.callback());
    net->download(get(service->url() + "/media/1002"), [](char*, size_t n, size_t, size_t) { return n; },
                  replies.callback());
    // The hanging call makes one request and the download two. Once all three are seen, both
    // transfers are really under way.
    ASSERT_TRUE(waitUntil([&] { return service->requests().size() == 3; }));
    const auto start = std::chrono::steady_clock::now();
    net.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Abandoned transfers end without calling back, so no callback runs into a test that has moved
    // on.
    EXPECT_EQ(replies.count(), 0u);
}

TEST_F(NetworkingTest, TransferLimitsComeFromTheSettings) {
    service->script({{"path", "/v4/my/account/"}, {"hang", true}});
    service->script({{"path", "/v4/catalog/genres/"}, {"status", 200}, {"body", std::string(65536, 'g')},
                     {"throttle", 1000}});
    Replies replies;
    Networking net(service->api().c_str(), 1);
    net.send(get("/my/account/"), replies.callback());
    ASSERT_TRUE(replies.waitFor(1));
    // 28 is libcurl's CURLE_OPERATION_TIMEDOUT, reached here through the total limit of one
    // second.
    EXPECT_EQ(replies.seen[0].second.code, 28);

    Networking slow(service->api().c_str(), 60);
    // Ends a transfer that stays below 100000 bytes per second for one second, far above the pace
    // the service was told to keep.
    slow.set_low_speed_rate(100000);
    slow.set_low_speed_timeout(1);
    const auto start = std::chrono::steady_clock::now();
    slow.send(get("/catalog/genres/"), replies.callback());
    ASSERT_TRUE(replies.waitFor(2));
    EXPECT_EQ(replies.seen[1].second.code, 28);
    // Running too slowly gives the same code 28 as the total limit. Finishing in under 30 seconds
    // shows that the limit of 60 was not the cause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(NetworkingTest, NoMethodCompletesWithoutATransfer) {
    Replies replies;
    Networking net(service->api().c_str(), 30);
    auto q = get("/catalog/genres/");
    // Such a request is completed without going out, but its callback still runs, with an
    // untouched response: code 0 and no status.
    q->method = request::NoMethod;
    net.send(std::move(q), replies.callback());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.seen[0].second.code, 0);
    EXPECT_EQ(replies.seen[0].second.status, "");
    EXPECT_FALSE(replies.seen[0].second.success);
    EXPECT_TRUE(service->requests().empty());
}

struct RecordingAnalytics : dudovozi::analytics::route_analytics {
    std::mutex mutex;
    std::vector<dudovozi::analytics::raw_data> events;
    // Points to a flag in the test, as the flag has to be read after this object is gone.
    bool* destroyed;
    explicit RecordingAnalytics(bool* flag) : destroyed(flag) {}
    ~RecordingAnalytics() override { *destroyed = true; }
    void add_route_event(dudovozi::analytics::raw_data data) override {
        // Events may be added while the test thread reads the list, so both sides take this lock.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(data));
    }
};

TEST_F(NetworkingTest, SuccessfulCatalogueGetsFeedRouteAnalytics) {
    bool destroyed = false;
    Replies replies;
    {
        Networking net(service->api().c_str(), 30);
        auto* analytics = new RecordingAnalytics(&destroyed);
        // Handed over as a raw pointer: from here the networking layer deletes it, and the test
        // must not.
        net.set_route_analytics(analytics);
        EXPECT_EQ(net.get_route_analytics(), analytics);
        auto genres = get("/catalog/genres/");
        // The extra parameter shows that the event carries the bare path, without "page".
        genres->addData("page", dudovozi::Borrow, "1", dudovozi::Borrow);
        net.send(std::move(genres), replies.callback());
        net.send(get("<@base>/search/v1/tracks"), replies.callback());
        service->script({{"path", "/v4/catalog/tracks/"}, {"status", 304}});
        net.send(get("/catalog/tracks/"), replies.callback());
        auto post = get("/catalog/search/");
        post->method = request::POST;
        net.send(std::move(post), replies.callback());
        net.send(get("/my/account/"), replies.callback());
        ASSERT_TRUE(replies.waitFor(5));
        // Declared after net, so it is released first. The mutex is part of the analytics object,
        // which goes away together with net.
        std::lock_guard<std::mutex> lock(analytics->mutex);
        // Of five requests two count. The 304, the POST and the account call leave no event. The
        // list is read as soon as the replies are in, so an event has to be recorded before its
        // reply is reported.
        ASSERT_EQ(analytics->events.size(), 2u);
        std::map<std::string, std::string> byUrl;
        for (const auto& event : analytics->events) byUrl[event.url] = event.body;
        ASSERT_EQ(byUrl.count("/catalog/genres/"), 1u);
        EXPECT_NE(byUrl["/catalog/genres/"].find("\"House\""), std::string::npos);
        ASSERT_EQ(byUrl.count("<@base>/search/v1/tracks"), 1u);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed) << "the networking layer owns the analytics";
}

TEST(AsyncManagerIds, WrapAfterTheLargestAndSkipTheStopFlag) {
    // Ids start at 1, and the largest one wraps back to 1, skipping both 0 and the negative
    // numbers that a plain increment would overflow into.
    EXPECT_EQ(dudovozi::AsyncManager::next_id(0), 1);
    EXPECT_EQ(dudovozi::AsyncManager::next_id(41), 42);
    EXPECT_EQ(dudovozi::AsyncManager::next_id(std::numeric_limits<int32_t>::max()), 1);
    EXPECT_NE(dudovozi::AsyncManager::next_id(std::numeric_limits<int32_t>::max()), dudovozi::AsyncManager::STOP_FLAG);
}

TEST(AsyncManagerHeaders, NamesKeepTheirFirstValue) {
    dudovozi::AsyncManager manager(dudovozi::AsyncConfig{});
    manager.add_header("User-Agent: devadurerur/v2.8.6");
    manager.add_header("User-Agent", "other");
    manager.add_header("Accept:application/json");
    manager.add_header("X-Flag");
    manager.set_auth("Bearer a");
    // The list comes out ordered by name, not in the order of adding. The authorization is listed
    // like any other header, "other" did not displace the first agent, and a name without a value
    // gets a bare colon.
    EXPECT_EQ(manager.get_headers(), (std::vector<std::string>{"Accept:application/json", "Authorization:Bearer a",
                                                               "User-Agent: devadurerur/v2.8.6", "X-Flag:"}));
    // Just the name in front of the colon decides what is removed. The second call finds nothing
    // left and says so.
    EXPECT_TRUE(manager.remove_header("Accept: anything"));
    EXPECT_FALSE(manager.remove_header("Accept"));
    manager.clear_auth();
    EXPECT_FALSE(manager.is_auth_set());
    manager.clear_headers();
    EXPECT_TRUE(manager.get_headers().empty());
}

TEST_F(NetworkingTest, CallbacksMaySendAgainAndMayThrow) {
    // Run apart: should a throwing callback still end the process, the
    // child's death is seen here instead of the whole test program's.
    const std::string api = service->api();
    // The address is captured by value, so the child works on a copy of its own.
    EXPECT_EQ(dudovozi_test::runInChild([api] {
                  Networking net(api.c_str(), 30);
                  Replies replies;
                  auto resend = replies.callback();
                  net.send(get("/catalog/genres/"), [&](request* req, Response& response) {
                      if (response.code != 200) throw std::runtime_error("first");
                      // The running request still belongs to its worker, so a copy with another
                      // URL is sent. This happens inside the callback, which must therefore not be
                      // called under a lock that send needs.
                      net.send(req->copy("/catalog/genres/5/top/2/"), resend);
                      // Thrown after the new request is on its way: neither that request nor the
                      // cleanup of this worker may suffer from it.
                      throw std::runtime_error("a faulty callback");
                  });
                  // Inside the child, failures have to be thrown, as gtest checks made there would
                  // not reach the parent.
                  if (!replies.waitFor(1)) throw std::runtime_error("the resent request never reported");
                  if (replies.seen[0].second.code != 200) throw std::runtime_error("resend failed");
                  // The count drops to zero only if the worker whose callback threw was cleaned up
                  // like the other.
                  if (!waitUntil([&] { return net.num_requests() == 0; })) throw std::runtime_error("workers not reaped");
              }),
              0);
    const auto records = service->requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].value("target", ""), "/v4/catalog/genres/5/top/2/");
}

TEST_F(NetworkingTest, ManyRequestsInFlightAllReportOnce) {
    Replies replies;
    Networking net(service->api().c_str(), 30);
    constexpr size_t kRequests = 24;
    for (size_t i = 0; i < kRequests; ++i) net.send(get("/catalog/genres/"), replies.callback());
    ASSERT_TRUE(replies.waitFor(kRequests));
    // Waiting for the workers to go before counting gives a surplus report time to show up, which
    // waitFor alone would miss.
    ASSERT_TRUE(waitUntil([&] { return net.num_requests() == 0; }));
    EXPECT_EQ(replies.count(), kRequests);
    EXPECT_EQ(service->requests().size(), kRequests);
}

TEST_F(NetworkingTest, ServicesBindTheirNetworkingToTheSettings) {
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        // Both rounds write to the same file, so the lines of the first have to go before the
        // second is judged.
        fs::remove("dudovozi.log");
        const std::string api = service->api();
        EXPECT_EQ(dudovozi_test::runInChild([api, debug] {
                      dudovozi::PartnerConfig partner{dudovozi::DudovoziProduction,
                                                      {{"api_url", api.c_str()},
                                                       {"log_enable", "true"},
                                                       {"log_level", "debug"},
                                                       {"debug_networking", debug ? "true" : "false"}}};
                      dudovozi::Services services(partner);
                      services.networking.set_authorization("Bearer test-access-token");
                      Replies replies;
                      // The relative path reaches the service only if the bundle handed api_url
                      // from the settings to its networking.
                      services.networking.send(get("/my/account/"), replies.callback());
                      if (!replies.waitFor(1) || replies.seen[0].second.code != 200) throw std::runtime_error("no reply");
                      (*services.logger)->flush();
                  }),
                  0);
        const std::string log = dudovozi_test::readText("dudovozi.log");
        // The request line must be in the log exactly when debugging is on, so one comparison
        // covers both rounds.
        EXPECT_EQ(log.find("CURL - GET /v4/my/account/ HTTP/1.1") != std::string::npos, debug) << log;
        // The authorization was really sent in both rounds, yet its value must stay out of the log
        // even with debugging on.
        EXPECT_EQ(log.find("test-access-token"), std::string::npos);
    }
    ASSERT_EQ(service->requests().size(), 2u);
}


// A redirect is followed at most five times, and a request that carries a
// credential (the user's token, a grant's form) never follows one to another
// origin: nothing at all reaches that origin.
TEST_F(NetworkingTest, RedirectsAreBoundedAndCredentialsNeverLeaveTheirOrigin) {
    // A second service has an address of its own, which makes it another origin. It also records
    // whatever reaches it.
    StandInService other;
    struct Case {
        const char* name;
        bool token;        // the layer holds the user's token
        bool grant;        // a POST with a grant's form
        bool download;
        std::string from;  // path scripted to redirect
        std::string to;    // where it redirects
        int times;         // how often the redirect is scripted
        int code;
        const char* status;
        size_t atService;  // requests the service saw
        size_t atOther;    // requests the other origin saw
    };
    const std::string api = service->api();
    // The loop stops after the first request plus kMaxRedirects. In the second case four redirects
    // are scripted, so the fifth request meets the service's own 404. Without a credential a
    // foreign redirect is followed, with one it is refused after a single request. At home both
    // kinds are followed, and the grant's 400 is the service's ordinary answer.
    const Case cases[] = {
        {"a loop", false, false, false, "/v4/catalog/loop/", api + "/catalog/loop/", 50, dudovozi::kTooManyRedirects,
         "Too many redirects", 1 + dudovozi::kMaxRedirects, 0},
        {"five hops land", true, false, false, "/v4/catalog/loop/", api + "/catalog/loop/", 4, 404, "Not Found", 5, 0},
        {"grant re-posted elsewhere", false, true, false, "/v4/auth/o/token/", other.api() + "/auth/o/token/", 1,
         dudovozi::kForeignRedirect, "Redirect to another origin refused", 1, 0},
        {"token sent elsewhere", true, false, false, "/v4/my/account/", other.api() + "/my/account/", 1,
         dudovozi::kForeignRedirect, "Redirect to another origin refused", 1, 0},
        {"token kept at home", true, false, false, "/v4/my/account/", api + "/my/account/?again=1", 1, 200, "OK", 2, 0},
        {"grant kept at home", false, true, false, "/v4/auth/o/token/", api + "/auth/o/token/?again=1", 1, 400,
         "Bad Request", 2, 0},
        {"no credential, another origin", false, false, false, "/v4/catalog/genres/", other.api() + "/catalog/genres/",
         1, 200, "OK", 1, 1},
        // The size probe goes there; the body, no longer scripted, comes home.
        {"a download, another origin", true, false, true, "/media/1003", other.url() + "/media/1003", 1, 200, "OK", 2,
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        service->clearRequests();
        // Redirects that were not used up would leak into the next case. The loop scripts 50 and
        // takes far fewer, and the case after it uses the same path but counts on exactly four.
        service->clearScripts();
        other.clearRequests();
        // A 307 keeps the method and the body: the dangerous kind for a grant.
        service->script({{"path", test.from}, {"status", test.grant ? 307 : 302}, {"times", test.times},
                         {"headers", {{"Location", test.to}}}});
        Replies replies;
        {
            Networking net(api.c_str(), 30);
            if (test.token) net.set_authorization("Bearer test-access-token");
            if (test.download) {
                // Downloads get the full address, as their path lies outside the API base.
                net.download(get(service->url() + test.from), [](char*, size_t length, size_t, size_t) { return length; },
                             replies.callback());
            } else {
                // Drops the leading "/v4", which the layer adds again from its base URL.
                auto q = get(test.from.substr(3));
                if (test.grant) {
                    q->method = request::POST;
                    q->addFormUrlEncodedData("grant_type", dudovozi::Borrow, "refresh_token", dudovozi::Borrow);
                    q->addFormUrlEncodedData("refresh_token", dudovozi::Borrow, "the-refresh-token", dudovozi::Copy);
                }
                net.send(std::move(q), replies.callback());
            }
            ASSERT_TRUE(replies.waitFor(1));
        }
        // The layer was destroyed at the end of the block above, so the counts read from here on
        // can no longer grow.
        const Response& response = replies.seen[0].second;
        EXPECT_EQ(response.code, test.code);
        EXPECT_EQ(response.status, test.status);
        // Codes below 100 are no HTTP statuses but failures of the transfer, so they must not come
        // with success.
        EXPECT_FALSE(test.code < 100 && response.success);
        EXPECT_EQ(service->requests().size(), test.atService);
        const auto elsewhere = other.requests();
        EXPECT_EQ(elsewhere.size(), test.atOther) << elsewhere.dump(1);
        // Wherever a request did reach the other origin, neither the token nor the grant's form
        // may have come along.
        for (const auto& record : elsewhere) {
            EXPECT_EQ(StandInService::header(record, "Authorization"), "");
            EXPECT_EQ(record.value("body", "").find("the-refresh-token"), std::string::npos);
        }
    }
    service->clearScripts();
}

}  // namespace
