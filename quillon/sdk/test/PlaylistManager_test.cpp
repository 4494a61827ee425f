// The playlist manager against the stand-in service: ETag revalidation, the
// page files, the sweep over all pages, and that every caller is answered
// exactly once whatever happens to its request.

#include "dudovozi/playlist_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "StandInService.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/data_store.h"
#include "dudovozi/networking.h"

using dudovozi::DataStore;
using dudovozi::Networking;
using dudovozi::PaginatedResponseParser;
using dudovozi::PlaylistManager;
namespace query = dudovozi::query;
using nlohmann::json;

namespace {

// What one callback invocation delivered, kept so that it can be checked after the callback has
// returned.
struct Answer : dudovozi_test::QueryReport {
    int64_t tag = 0;  // which caller
};

// Answers arrive on SDK threads; tests wait for them with a time limit.
class Answers {
public:
    // The user data of one callback; it leads the static record() back to its collector and tells
    // the callers apart.
    struct Caller {
        Answers* owner;
        int64_t tag;
    };

    // The callback keeps a raw pointer to its Caller. Each one is allocated separately, so growth
    // of the vector does not move it, and it lives as long as this object. The vector itself is
    // not guarded, so callbacks are to be created from the test's thread only.
    dudovozi::PartnerQueryCallback callback(int64_t tag) {
        callers.push_back(std::make_unique<Caller>(Caller{this, tag}));
        return {nullptr, &Answers::record, callers.back().get()};
    }

    // Counts all answers since the start, not new ones: after one answered call, the next has to
    // wait for 2. False means that the limit ran out.
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, limit, [&] { return list.size() >= count; });
    }
    std::vector<Answer> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // Gives the first answer with this tag. A missing one fails the test but lets it go on with a
    // default Answer, so duplicates have to be looked for through all().
    Answer of(int64_t tag) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Answer& a : list)
            if (a.tag == tag) return a;
        ADD_FAILURE() << "no answer for caller " << tag;
        return {};
    }

private:
    static void record(dudovozi::client*, void* userData, dudovozi::request* req, query::status status,
                       const char* text, dudovozi::json* result, const char* next, const char* previous, int32_t a,
                       int32_t b, int32_t c, int32_t d) {
        auto* caller = static_cast<Caller*>(userData);
        Answer answer;
        // Assigns only the base part of the answer; the tag is set separately below.
        static_cast<dudovozi_test::QueryReport&>(answer) =
            dudovozi_test::makeQueryReport(req, status, text, result, next, previous, a, b, c, d);
        answer.tag = caller->tag;
        // The report is built before the lock is taken, so the mutex is held only for storing it
        // and waking the waiter.
        std::lock_guard<std::mutex> lock(caller->owner->mutex);
        caller->owner->list.push_back(answer);
        caller->owner->wake.notify_all();
    }

    std::vector<std::unique_ptr<Caller>> callers;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Answer> list;
};

// Builds a page body that claims 20 entries per page but carries a single one. page(2, 3, "two")
// has count 60 and page "2/3".
json page(int index, int pages, const std::string& name) {
    return {{"results", json::array({{{"id", index}, {"name", name}}})},
            {"count", static_cast<std::int64_t>(pages) * 20}, {"per_page", 20}, {"page", std::to_string(index) + "/" + std::to_string(pages)},
            {"next", nullptr}, {"previous", nullptr}};
}

class PlaylistManagerTest : public dudovozi_test::StandInTest {
protected:
    void SetUp() override {
        // Has to come first, as the service must exist before its address is used below.
        StandInTest::SetUp();
        root = dudovozi_test::freshFolder("playlists");
        folder = root + "/pl";
        std::filesystem::create_directory(folder);
        db = root + "/sqlite3.db";
        store = std::make_unique<DataStore>(log.get(), db, uint64_t(1) << 40);
        net = std::make_unique<Networking>(service->api().c_str(), 60);
        net->set_authorization("Bearer test-access-token");
        parser = std::make_unique<PaginatedResponseParser>(service->api());
    }
    void TearDown() override {
        // The manager was given references to the network layer and the store, so it has to go
        // before them. Callbacks it still makes while being destroyed find answers alive, since
        // members are destroyed only after TearDown.
        manager.reset();
        net.reset();
        store.reset();
    }
    // Kept out of SetUp so that a test can first place page files or choose its own offline check.
    void start(std::function<bool()> offline = [] { return false; }) {
        manager = std::make_unique<PlaylistManager>(log.get(), *net, *store, folder, *parser, std::move(offline));
    }
    // Reads the database with the separate sqlite3 tool, so it sees what was really written. The
    // result is the resource name, a blank and the ETag, or empty without a row. The timeout makes
    // the tool wait up to 5 seconds while the database is locked.
    std::string storedEtag(int64_t id) {
        return dudovozi_test::sqlite3Tool(db, ".timeout 5000\nSELECT resource_name || ' ' || etag FROM etags WHERE id=" +
                                                  std::to_string(id) + ";");
    }
    // The job stores the ETag once its last page is in, after the callers
    // had their answer, so a check right after the answer waits for it.
    std::string eventualEtag(int64_t id, const std::string& expected) {
        std::string stored = storedEtag(id);
        // At most 250 rounds of 20 ms, about 5 seconds. The last value read is returned even if it
        // is wrong, so that the failing comparison shows it.
        for (int i = 0; i < 250 && stored != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stored = storedEtag(id);
        }
        return stored;
    }
    // Page 1 of playlist 7 is 7.1.txt.
    std::string file(int64_t id, int p) { return folder + "/" + std::to_string(id) + "." + std::to_string(p) + ".txt"; }
    // The request targets in the order in which the service recorded them.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const json& r : service->requests()) out.push_back(r["target"].get<std::string>());
        return out;
    }

    dudovozi_test::CapturingLogger log;
    std::string root, folder, db;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<Networking> net;
    std::unique_ptr<PaginatedResponseParser> parser;
    std::unique_ptr<PlaylistManager> manager;
    Answers answers;
};

TEST_F(PlaylistManagerTest, UnchangedPageIsAnsweredFromItsFileAndAChangedOneReplacesIt) {
    start();
    manager->get_playlist_tracks(7, 1, answers.callback(1));
    ASSERT_TRUE(answers.waitFor(1));
    const Answer fresh = answers.of(1);
    EXPECT_EQ(fresh.status, query::Success);
    EXPECT_TRUE(fresh.hasRequest);
    EXPECT_EQ(json::parse(fresh.result).size(), 2u);  // the "results" member: playlist 7 holds two tracks
    EXPECT_EQ(fresh.counts(), (std::vector<int>{2, 2, 1, 1}));
    EXPECT_EQ(dudovozi_test::readText(file(7, 1)), fresh.text);
    // Besides checking the value, this waits until the ETag is stored; without it the second call
    // could go out before there is a tag to send.
    EXPECT_EQ(eventualEtag(7, "playlist W/\"playlists-1\""), "playlist W/\"playlists-1\"");
    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/v4/my/playlists/7/tracks/?page=1&per_page=20");
    // Nothing was stored at the first call, so the request must be unconditional.
    EXPECT_EQ(dudovozi_test::StandInService::header(sent[0], "If-None-Match"), "");

    // Makes the count below cover the second call only.
    service->clearRequests();
    manager->get_playlist_tracks(7, 1, answers.callback(2));
    ASSERT_TRUE(answers.waitFor(2));
    const Answer cached = answers.of(2);
    EXPECT_EQ(cached.status, query::NotModified);
    // The answer was made from the page file, so no request object is handed to the caller,
    // although one request did reach the service.
    EXPECT_FALSE(cached.hasRequest);
    EXPECT_EQ(cached.text, fresh.text);
    EXPECT_EQ(json::parse(cached.result), json::parse(fresh.text));  // the whole page file
    EXPECT_EQ(cached.counts(), fresh.counts());
    sent = service->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dudovozi_test::StandInService::header(sent[0], "If-None-Match"), "W/\"playlists-1\"");

    const json changed = page(1, 1, "changed");
    // A new tag and a 200 in place of the service's usual reply: both the file and the stored ETag
    // have to be replaced.
    service->script({{"path", "/v4/my/playlists/7/tracks/"}, {"status", 200},
                     {"headers", {{"ETag", "\"v2\""}, {"Content-Type", "application/json"}}}, {"body", changed.dump()}});
    manager->get_playlist_tracks(7, 1, answers.callback(3));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.of(3).status, query::Success);
    EXPECT_EQ(json::parse(dudovozi_test::readText(file(7, 1))), changed);
    EXPECT_EQ(eventualEtag(7, "playlist \"v2\""), "playlist \"v2\"");
}

TEST_F(PlaylistManagerTest, AFreshPageSweepsEveryPageAndDropsTheOldFiles) {
    // Page 5 lies beyond the three pages served below and has to go. The file of playlist 19 must
    // stay, although its name contains 9.1.txt and would match a careless search for playlist 9.
    std::ofstream(file(9, 5)) << "{}";
    std::ofstream(file(19, 1)) << "{}";
    start();
    const std::string path = "/v4/my/playlists/9/tracks/";
    // The replies are scripted in the order the job asks: first the page the caller wants, then
    // the remaining ones from page 1 upwards, skipping the one it already has.
    service->script({{"path", path}, {"status", 200}, {"body", page(2, 3, "two")}, {"headers", {{"ETag", "\"p2\""}}}});
    service->script({{"path", path}, {"status", 200}, {"body", page(1, 3, "one")}});
    service->script({{"path", path}, {"status", 200}, {"body", page(3, 3, "three")}, {"headers", {{"ETag", "\"p3\""}}}});
    manager->get_playlist_tracks(9, 2, answers.callback(2));
    ASSERT_TRUE(answers.waitFor(1));
    // The job ends after the last page; its ETag is stored then.
    for (int i = 0; i < 200 && storedEtag(9).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The tag of the last page fetched is kept, not p2 from the page that was asked for.
    EXPECT_EQ(storedEtag(9), "playlist \"p3\"");
    EXPECT_EQ(targets(), (std::vector<std::string>{path + "?page=2&per_page=20", path + "?page=1&per_page=20",
                                                  path + "?page=3&per_page=20"}));
    EXPECT_FALSE(std::filesystem::exists(file(9, 5)));
    EXPECT_TRUE(std::filesystem::exists(file(19, 1)));
    for (int p = 1; p <= 3; ++p) EXPECT_EQ(json::parse(dudovozi_test::readText(file(9, p)))["page"], std::to_string(p) + "/3");
    // Pages 1 and 3 were fetched without a caller, so they must not cause further answers.
    ASSERT_EQ(answers.all().size(), 1u);
    // 3 pages of 20 give a count of 60; then come 20 on the page, page index 2 and page count 3.
    EXPECT_EQ(answers.of(2).counts(), (std::vector<int>{60, 20, 2, 3}));
}

TEST_F(PlaylistManagerTest, ThePlaylistListIsNeverAskedConditionally) {
    start();
    for (int call = 1; call <= 2; ++call) {
        manager->get_playlists(1, answers.callback(call));
        ASSERT_TRUE(answers.waitFor(call));
        EXPECT_EQ(answers.of(call).status, query::Success);
    }
    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 2u);
    // The second call follows a successful first one and must still go out without If-None-Match.
    for (const json& r : sent) {
        EXPECT_EQ(r["target"], "/v4/my/playlists/?page=1&per_page=20");
        EXPECT_EQ(dudovozi_test::StandInService::header(r, "If-None-Match"), "");
    }
}

TEST_F(PlaylistManagerTest, CallersOfOnePendingPageAreAllAnswered) {
    start();
    // The delay of 400 ms keeps the first request open while the other two callers arrive and join
    // it.
    service->script({{"path", "/v4/my/playlists/7/tracks/"}, {"status", 200}, {"delayMs", 400},
                     {"body", page(1, 1, "one")}});
    for (int tag = 1; tag <= 3; ++tag) manager->get_playlist_tracks(7, 1, answers.callback(tag));
    ASSERT_TRUE(answers.waitFor(3));
    for (int tag = 1; tag <= 3; ++tag) EXPECT_EQ(answers.of(tag).status, query::Success) << tag;
    // Leaves time for a surplus answer to show up before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.all().size(), 3u);
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(PlaylistManagerTest, ANonJsonPageEndsTheJobAfterOneRequest) {
    start();
    // The same reply is ready five times, so a job that tried again would be seen as additional
    // requests.
    service->script({{"path", "/v4/my/playlists/30/tracks/"}, {"status", 200}, {"times", 5}, {"body", "<html>busy</html>"}});
    manager->get_playlist_tracks(30, 1, answers.callback(1));
    ASSERT_TRUE(answers.waitFor(1));
    const Answer a = answers.of(1);
    EXPECT_EQ(a.status, query::HttpError);
    // The caller still gets the body as text, but no parsed result.
    EXPECT_EQ(a.text, "<html>busy</html>");
    EXPECT_FALSE(a.hasResult);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service->requests().size(), 1u);
    // A body that cannot be parsed must not be kept, since a later call would be answered from it.
    EXPECT_FALSE(std::filesystem::exists(file(30, 1)));
}

TEST_F(PlaylistManagerTest, APageCountFromTheServerIsBounded) {
    start();
    const std::string path = "/v4/my/playlists/31/tracks/";
    // Claims the largest 32-bit page count. The job goes on to page 2, where the scripted 500 ends
    // it, so the claimed number does not lead to more requests.
    service->script({{"path", path}, {"status", 200}, {"body", page(1, 2147483647, "one")}});
    service->script({{"path", path}, {"status", 500}, {"body", "{}"}});
    manager->get_playlist_tracks(31, 1, answers.callback(1));
    ASSERT_TRUE(answers.waitFor(1));
    // The failure of page 2 does not touch this caller, whose own page had arrived.
    EXPECT_EQ(answers.of(1).status, query::Success);
    for (int i = 0; i < 200 && service->requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(targets(), (std::vector<std::string>{path + "?page=1&per_page=20", path + "?page=2&per_page=20"}));

    // A count beyond 32 bits is no count: one page, and the job ends.
    service->clearRequests();
    service->script({{"path", "/v4/my/playlists/32/tracks/"}, {"status", 200},
                     {"body", json{{"results", json::array()}, {"count", 1000000000000LL}, {"per_page", 20}}}});
    manager->get_playlist_tracks(32, 1, answers.callback(2));
    ASSERT_TRUE(answers.waitFor(2));
    // Without a usable count the other figures are 0 as well, even though per_page says 20.
    EXPECT_EQ(answers.of(2).counts(), (std::vector<int>{0, 0, 0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(PlaylistManagerTest, WhileTheKillFlagIsSetJobsEndAndLaterOnesWork) {
    start();
    // Puts page 1 of playlist 7 on disk before the flag is set; playlist 8 gets no file.
    manager->get_playlist_tracks(7, 1, answers.callback(1));
    ASSERT_TRUE(answers.waitFor(1));
    net->kill_requests();
    manager->get_playlist_tracks(7, 1, answers.callback(2));
    manager->get_playlist_tracks(8, 1, answers.callback(3));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.of(2).status, query::NotModified);  // its page file is there
    EXPECT_EQ(answers.of(3).status, query::CantConnect);
    // With neither a reply nor a file there are no figures, which is reported as -1 and not as 0.
    EXPECT_EQ(answers.of(3).counts(), (std::vector<int>{-1, -1, -1, -1}));
    net->resume_requests();
    manager->get_playlist_tracks(8, 1, answers.callback(4));
    ASSERT_TRUE(answers.waitFor(4));
    // An answer from the service itself, which shows that requests go out again after resuming.
    EXPECT_EQ(answers.of(4).status, query::NotFound);
    // One request for playlist 7 and one for playlist 8. The two calls made under the flag never
    // reached the service.
    EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(PlaylistManagerTest, WhileOfflineNothingIsSent) {
    // Written before the manager starts, and without an ETag in the store: offline, the file alone
    // is enough for an answer.
    std::ofstream(file(7, 1)) << page(1, 1, "kept").dump();
    start([] { return true; });
    manager->get_playlist_tracks(7, 1, answers.callback(1));
    manager->get_playlist_tracks(7, 2, answers.callback(2));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.of(1).status, query::NotModified);
    EXPECT_FALSE(answers.of(1).hasRequest);
    EXPECT_EQ(answers.of(1).counts(), (std::vector<int>{20, 20, 1, 1}));
    // Page 2 has no file, so there is nothing to answer with except the status.
    EXPECT_EQ(answers.of(2).status, query::Offline);
    EXPECT_FALSE(answers.of(2).hasText);
    EXPECT_FALSE(answers.of(2).hasResult);
    EXPECT_EQ(answers.of(2).counts(), (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(service->requests().size(), 0u);
}

TEST_F(PlaylistManagerTest, OpenJobsAreAnsweredAtDestructionAndTheirLateReplyGoesNowhere) {
    start();
    service->script({{"path", "/v4/my/playlists/33/tracks/"}, {"status", 200}, {"delayMs", 600},
                     {"body", page(1, 1, "late")}});
    manager->get_playlist_tracks(33, 1, answers.callback(1));
    // Waits up to a second until the service has the request, so that the manager is destroyed
    // with a job in flight and not merely queued.
    for (int i = 0; i < 200 && service->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager.reset();
    // Checked without waiting, because the destructor has to answer open callers before it
    // returns.
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.of(1).status, query::CantConnect);
    // Longer than the scripted 600 ms, so a late reply would have shown itself as a second answer
    // or as a page file.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the reply has come and gone
    EXPECT_EQ(answers.all().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file(33, 1)));
}

TEST_F(PlaylistManagerTest, QueuedTasksDiscardedAtDestructionAreAnswered) {
    std::mutex gate;
    // Taken before the manager exists, so its first offline check blocks and the other calls stay
    // in the queue.
    gate.lock();
    start([&gate] {
        std::lock_guard<std::mutex> wait(gate);  // holds the worker inside its first task
        return true;
    });
    for (int tag = 1; tag <= 5; ++tag) manager->get_playlist_tracks(tag, 1, answers.callback(tag));
    // Destroyed on another thread, because the destructor may have to wait for the worker, and
    // only this thread can open the gate.
    std::thread destroy([this] { manager.reset(); });
    // Lets the destructor begin while tasks are still queued; opening the gate at once could let
    // the worker finish them normally.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.unlock();
    destroy.join();
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 5u);
    std::set<int64_t> tags;
    for (const Answer& a : all) tags.insert(a.tag);
    // Five answers with five different tags mean that each caller was answered exactly once.
    EXPECT_EQ(tags.size(), 5u);
}

// The header name is matched without regard to case and may have blanks before the colon. The
// value loses surrounding blanks and the line end but keeps its quotes and the W/ prefix, as it is
// sent back unchanged in If-None-Match. No match gives an empty string.
TEST(PlaylistPaging, ETagLines) {
    struct Case {
        std::vector<std::string> lines;
        std::string tag;
    } cases[] = {
        {{"Content-Type: text/plain\r\n", "ETag: \"abc\"\r\n"}, "\"abc\""},
        {{"ETag:   W/\"x-1\"\r\n"}, "W/\"x-1\""},
        {{"etag: \"lower\"\r\n"}, "\"lower\""},
        {{"Etag:\"first-capital\"\r\n"}, "\"first-capital\""},
        {{"eTAG \t: \"blank before the colon\"\r\n"}, "\"blank before the colon\""},
        // Other headers that only mention the name are not it.
        {{"X-ETag-Note: \"no\"\r\n", "Cache: ETag: \"no\"\r\n", "ETag: \"later\"\r\n"}, "\"later\""},
        {{"HTTP/1.1 304 Not Modified\r\n", "X-ETag-Note no colon\r\n"}, ""},
        {{"ETag: abc1 \t\r\n"}, "abc1"},
        {{}, ""},
    };
    // The first line labels a failure; the case without lines needs its own label, as there is no
    // element 0.
    for (const Case& c : cases) EXPECT_EQ(dudovozi::get_etag(c.lines), c.tag) << (c.lines.empty() ? "" : c.lines[0]);
}

// Member names are matched without regard to case. With count 5, per_page 20 and no page member, 5
// entries are on the page and the page count is 1, while the index stays 0. Negative, unreadable
// or too large numbers become 0, and per_page 0 gives no page count instead of dividing by it.
TEST(PlaylistPaging, PagingMembers) {
    const char* base = "https://api.example/v4";
    struct Case {
        const char* text;
        std::vector<int> figures;  // count, on_page, page_index, page_count
        const char* next;
    } cases[] = {
        {R"({"count":45,"per_page":20,"page":"2/3","next":"https://api.example/v4/my/playlists/?page=3"})",
         {45, 20, 2, 3}, "/my/playlists/?page=3"},
        {R"({"COUNT":5,"Per_Page":20})", {5, 5, 0, 1}, nullptr},
        {R"({"results":[]})", {0, 0, 0, 0}, nullptr},
        {R"({"count":-4,"per_page":20,"page":"x/y"})", {0, 0, 0, 0}, nullptr},
        {R"({"count":10,"per_page":0})", {10, 0, 0, 0}, nullptr},
        {R"({"page":"1/99999999999"})", {0, 0, 1, 0}, nullptr},
    };
    for (const Case& c : cases) {
        dudovozi::json_unique_ptr tree(dudovozi::json::parse(c.text));
        ASSERT_TRUE(tree) << c.text;
        const auto p = dudovozi::parse_paginated_response(tree.get(), base);
        EXPECT_EQ((std::vector<int>{p.count, p.on_page, p.page_index, p.page_count}), c.figures) << c.text;
        // The base address is taken off the link, so what remains starts at /my/. A missing link
        // has to be a null pointer, not an empty string.
        if (c.next) EXPECT_STREQ(p.next, c.next) << c.text;
        else EXPECT_EQ(p.next, nullptr) << c.text;
    }
}

}  // namespace
