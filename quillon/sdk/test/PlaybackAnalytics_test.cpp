// Play, session and add-to-playlist events from reader facts; the documents
// are read back by jq, also for long tracks and texts that need escaping.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/os_file.h"
#include "dudovozi/playback_analytics.h"

using namespace dudovozi;
using dudovozi_test::eventually;
using dudovozi_test::freshFolder;
using dudovozi_test::runTool;
using dudovozi_test::ServicesAt;

namespace {

// One event as it was handed to the send callback.
struct Sent {
    std::string uri;
    std::string payload;
};

// Plays the sender and the source of track data for the analytics object and keeps what was sent.
// The callbacks can run on the analytics thread, so they and the readers of sent take the mutex.
// Tests fill tracks before any reader is opened.
class Harness {
public:
    explicit Harness(const std::string& name) : at("http://127.0.0.1:9/v4"), folder(freshFolder(name)) {}

    // Both callbacks capture this, so the harness must outlive the result. The tests declare it
    // first, which makes it the last to be destroyed.
    std::unique_ptr<PlaybackAnalytics> make() {
        return std::make_unique<PlaybackAnalytics>(
            *at.services,
            [this](const std::string& uri, const std::string& payload) {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back({uri, payload});
            },
            folder, PlayEventMetadata{"device-1", "client-1", "1.2.3", "v2.8.6"},
            [this](void* reader) {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = tracks.find(reader);
                // An unknown reader gets a default PlayEventData, which is how the tests bring
                // about missing asset data.
                return it == tracks.end() ? PlayEventData{} : it->second;
            });
    }

    // Returns whatever was there at the last look, even after a timeout, so callers have to assert
    // the size themselves.
    std::vector<Sent> waitFor(const std::string& uri, size_t count) {
        std::vector<Sent> found;
        eventually([&] {
            found = of(uri);
            return found.size() >= count;
        });
        return found;
    }
    // Takes the mutex, which is not recursive, so it must not be called with the lock held.
    std::vector<Sent> of(const std::string& uri) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Sent> found;
        for (const Sent& s : sent)
            if (s.uri == uri) found.push_back(s);
        return found;
    }
    std::vector<Sent> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // jq's answer for the filter on the document.
    std::string jq(const std::string& document, const std::string& filter) {
        const std::string path = folder + "/doc.json";
        std::ofstream(path, std::ios::trunc) << document;
        // The document goes through a file and needs no shell quoting, but filter and path stand
        // in single quotes and must not contain one.
        return runTool("jq -c '" + filter + "' '" + path + "'");
    }

    ServicesAt at;
    std::string folder;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::map<void*, PlayEventData> tracks;
};

// Opened actions are applied by the thread between reports; let it see one.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Only the addresses matter, as the keys under which tracks are looked up.
int readerA, readerB, readerC;

}  // namespace

TEST(PlaybackAnalytics, TenSecondsPlayedInOrderMakeOnePlayEvent) {
    Harness h("pa-ten");
    h.tracks[&readerA] = {true, 1001, "128k", 10000};
    auto analytics = h.make();
    analytics->start_thread();
    EXPECT_TRUE(analytics->is_active());
    analytics->opened(&readerA, true);
    settle();
    // 100 reports from 0 to 9900 make 99 steps of 100 ms. That is 9.9 seconds, given as 9 in
    // play_time_seconds.
    for (int p = 0; p <= 9900; p += 100) analytics->report(&readerA, p);
    EXPECT_TRUE(eventually([&] { return analytics->is_playing(); }));
    // Actions and reports are taken in turns, so let the reports drain first.
    settle();
    analytics->closed(&readerA);
    auto plays = h.waitFor("/events/play/", 1);
    ASSERT_EQ(plays.size(), 1u);
    const std::string& doc = plays[0].payload;
    EXPECT_EQ(h.jq(doc, "keys_unsorted"),
              R"(["item_id","play_timestamp","play_time_seconds","session_id","play_count","device_id","client_id","client_version","sdk_version","stream_quality","offline","heatmap"])");
    // The offline value 1 comes from the true passed to opened().
    EXPECT_EQ(h.jq(doc, "[.item_id,.play_time_seconds,.play_count,.offline,.stream_quality,.device_id,.sdk_version]"),
              R"([1001,9,1,1,"128k","device-1","v2.8.6"])");
    EXPECT_EQ(h.jq(doc, ".heatmap|type"), "\"string\"");
    // The heatmap is a string holding JSON, hence fromjson. A 10000 ms track has 10000 / 100 + 1 =
    // 101 buckets. Buckets 0 to 98 were each left once, while 99 was entered by the last report
    // but never left.
    EXPECT_EQ(h.jq(doc, ".heatmap|fromjson|[length, (.[0:99]|unique), .[99], .[100]]"), "[101,[1],0,0]");
    // The session stays open until a trigger ends it.
    EXPECT_TRUE(h.of("/events/session/").empty());
    const std::string session = h.jq(doc, ".session_id");
    // jq prints the id with its quotes, so substr takes off the first and last character to get
    // the bare id for the path.
    EXPECT_TRUE(os::file::is_reg_file(analytics->session_marker_path(session.substr(1, session.size() - 2))));
    analytics.reset();  // shutdown
    // Read without waiting, since the destructor has to send the session event before it returns.
    auto sessions = h.of("/events/session/");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(h.jq(sessions[0].payload, "keys_unsorted"),
              R"(["version","session_id","session_timestamp","session_duration","session_end_trigger","item_ids"])");
    EXPECT_EQ(h.jq(sessions[0].payload, "[.version,.session_id,.session_end_trigger,.item_ids]"),
              "[1," + session + ",\"shutdown\",[1001]]");
    // The marker must go once its session is reported, or the next construction would report it
    // again. The path is built by hand because the analytics object is gone.
    EXPECT_FALSE(os::file::is_reg_file(h.folder + "/" + session.substr(1, session.size() - 2) + ".session.txt"));
}

TEST(PlaybackAnalytics, SeeksEndsOfTrackAndTwoReadersThenLogout) {
    Harness h("pa-seek");
    // Over 14 minutes, and a quality text with quotes and control characters.
    h.tracks[&readerA] = {true, 7, "q\"uo\\te\n\x01", 15 * 60 * 1000};
    h.tracks[&readerB] = {true, 8, "256k", 1000};
    auto analytics = h.make();
    analytics->start_thread();
    analytics->opened(&readerA, false);
    analytics->opened(&readerB, false);
    settle();
    // A: 0 -> 100 -> 200 counted; jump to 900 not; back to 700 counted once.
    for (int p : {0, 100, 200, 900, 950, 700, 899990}) analytics->report(&readerA, p);
    // B: its length is 1000 ms, so bucket 10 is the last; 1100 changes nothing.
    for (int p : {0, 100, 1100, 200}) analytics->report(&readerB, p);
    // The reports have to be taken in before the logout, otherwise the counts below would depend
    // on timing.
    settle();
    analytics->logged_out();
    // No waiting here either: logged_out() must have delivered all events by the time it returns.
    auto plays = h.of("/events/play/");
    ASSERT_EQ(plays.size(), 2u);
    auto sessions = h.of("/events/session/");
    ASSERT_EQ(sessions.size(), 1u);
    // The session event has to follow the play events that belong to it.
    EXPECT_EQ(h.all().back().uri, "/events/session/");
    // The two play events may come in either order, so they are told apart by item id.
    const std::string a = plays[0].payload.find("\"item_id\":7") != std::string::npos ? plays[0].payload : plays[1].payload;
    const std::string b = plays[0].payload.find("\"item_id\":8") != std::string::npos ? plays[0].payload : plays[1].payload;
    // Quote, backslash, newline and the control character must survive as valid JSON; jq parses
    // the text and prints it escaped again.
    EXPECT_EQ(h.jq(a, ".stream_quality"), R"("q\"uo\\te\n\u0001")");
    EXPECT_EQ(h.jq(a, "[.play_count,.offline]"), "[1,0]");
    // Buckets 0 and 1 left once each, bucket 9 left once by the step back.
    EXPECT_EQ(h.jq(a, ".heatmap|fromjson|[length,.[0],.[1],.[2],.[9],add]"), "[9001,1,1,0,1,3]");
    // 1000 / 100 + 1 = 11 buckets. Because 1100 is ignored, the following 200 still counts as a
    // step on from 100 and bucket 1 is left once.
    EXPECT_EQ(h.jq(b, "[.play_count,(.heatmap|fromjson|[length,.[0],.[1],add])]"), "[2,[11,1,1,2]]");
    EXPECT_EQ(h.jq(sessions[0].payload, "[.session_end_trigger,.item_ids]"), R"(["logout",[7,8]])");
}

TEST(PlaybackAnalytics, LeftOverSessionsAreReportedAtConstruction) {
    Harness h("pa-leftover");
    // The part of the name before .session.txt becomes the session id. The file is empty, so the
    // event carries zero times and no items.
    std::ofstream(h.folder + "/1234-abcd.session.txt") << "";
    std::ofstream(h.folder + "/nodot") << "";
    std::ofstream(h.folder + "/1.ev.txt") << "x";
    auto analytics = h.make();
    // start_thread() is never called in this test, so the event can only come from the
    // constructor.
    auto sessions = h.of("/events/session/");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(h.jq(sessions[0].payload, "[.session_id,.session_timestamp,.session_duration,.session_end_trigger,.item_ids]"),
              R"(["1234-abcd",0,0,"shutdown",[]])");
    EXPECT_FALSE(os::file::is_reg_file(h.folder + "/1234-abcd.session.txt"));
    // Files that are not session markers have to be left alone.
    EXPECT_TRUE(os::file::is_reg_file(h.folder + "/1.ev.txt"));
    EXPECT_TRUE(h.at.log.has("warning: Found unclosed playback session 1234-abcd."));
}

TEST(PlaybackAnalytics, AddToPlaylistCarriesTheFirstTrackOfAFoundRoute) {
    Harness h("pa-route");
    auto analytics = h.make();
    // Its first member is false, meaning no route was found, so this call must produce no event.
    analytics->report_add_to_playlist({5, 6}, {false, analytics::catalog_charts, "/catalog/charts/", -1});
    // Reported before the thread runs, so it has to be kept until start_thread(). Of the tracks 5
    // and 6 only the first is sent, and the quotes in the URL test the escaping.
    analytics->report_add_to_playlist({5, 6}, {true, analytics::catalog_releases, "/catalog/releases/\"42\"/", 42});
    analytics->start_thread();
    auto adds = h.waitFor("/events/add-to-playlist/", 1);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(h.jq(adds[0].payload, "."),
              R"({"source_item_type":"catalog_releases","source_item_id":"42","track_id":"5","origin_url":"/catalog/releases/\"42\"/"})");
    analytics->stop_thread();
    // One event in total: the route that was not found sent nothing, and stopping without any
    // playback adds no session event.
    EXPECT_EQ(h.all().size(), 1u);
}

TEST(PlaybackAnalytics, ReadersWithoutDataOrOpeningAreLogged) {
    Harness h("pa-errors");
    auto analytics = h.make();
    analytics->start_thread();
    // readerC has no entry in tracks, so opening it fails to get data and leaves it without a play
    // event.
    analytics->opened(&readerC, false);
    settle();
    analytics->report(&readerC, 0);
    analytics->report(&readerC, -1);  // refused at once
    settle();
    analytics->closed(&readerC);
    // readerB was never opened, which is logged as an error, unlike readerC, which was opened but
    // has no event.
    analytics->closed(&readerB);
    settle();
    analytics->stop_thread();
    EXPECT_TRUE(h.at.log.has("error: Failed to get asset data needed for play event"));
    EXPECT_TRUE(h.at.log.has("error: Done playing a reader that was never opened with PlaybackAnalytics"));
    EXPECT_TRUE(h.at.log.has("warning: Done playing a reader that has no associated PlayEvent"));
    EXPECT_TRUE(h.of("/events/play/").empty());
}
