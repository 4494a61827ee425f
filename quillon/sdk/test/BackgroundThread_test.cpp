// The heartbeat thread: its rate and header, when it stays quiet, the 409
// that stops playback, and that it ends at once when asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/background_thread.h"
#include "dudovozi/networking.h"

using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// Runs the heartbeat loop without a client: the test owns the state, the playing flag and the
// lock, and collects the events. Changes to the state or the flag reach the running thread, so a
// test can steer it between passes.
class Heartbeat : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        // Without scripts and without a conflict, a heartbeat meets no 409 until a test asks for
        // one.
        service->clearScripts();
        service->setState({{"playingElsewhere", false}});
        networking = std::make_unique<Networking>(service->api().c_str(), 10);
        networking->set_authorization("Bearer test-access-token");
        data = std::make_unique<BackgroundData>(
            owner, networking.get(), state, "device-77", [this] { return playing.load(); },
            [this](partnerEvent event, const char* message) {
                // Called from outside the test's thread, hence the mutex that stopEvents() takes
                // as well.
                std::lock_guard<std::mutex> hold(eventsMutex);
                events.push_back({event, message});
            });
    }
    void TearDown() override {
        // The thread uses networking and data, so it must be joined before either goes. Destroying
        // a std::thread that is still joinable would also end the whole program.
        stop();
        networking.reset();
        service->setState({{"playingElsewhere", false}});
    }
    void start() { thread = std::thread(BackgroundThread::run, std::ref(*data), std::ref(lock)); }
    void stop() {
        // Asking comes first, or join() would wait for a loop that has no reason to end. The
        // joinable() check lets a test call stop() itself and TearDown() repeat it.
        data->request_stop();
        if (thread.joinable()) thread.join();
    }
    size_t heartbeats() { return requestsTo(*service, "/my/link/heartbeat/").size(); }
    size_t stopEvents() {
        std::lock_guard<std::mutex> hold(eventsMutex);
        size_t n = 0;
        // Each comparison adds 0 or 1, and an event counts only when both its kind and its text
        // match.
        for (const auto& e : events) n += e.event == StopPlayback && e.message == "Stop playback.";
        return n;
    }

    client* owner = nullptr;
    StateField state{Online};
    std::atomic<bool> playing{true};
    os::thread_synchronizer lock;
    std::unique_ptr<Networking> networking;
    std::unique_ptr<BackgroundData> data;
    std::thread thread;
    std::mutex eventsMutex;
    std::vector<PartnerEvent> events;
};

TEST_F(Heartbeat, OnlineAndPlayingSendsOneHeartbeatASecondWithTheDeviceId) {
    start();
    // Stopping half-way between two passes keeps a small delay from changing the count. The lower
    // bound of 3 allows for one late pass.
    usleep(3500 * 1000);
    const auto sent = requestsTo(*service, "/my/link/heartbeat/");
    // Passes at 0, 1, 2 and 3 seconds.
    EXPECT_GE(sent.size(), 3u);
    EXPECT_LE(sent.size(), 4u);
    for (const auto& record : sent) {
        EXPECT_EQ(record["method"], "GET");
        EXPECT_EQ(StandInService::header(record, "X-LINK-DEVICE-ID"), "device-77");
    }
    EXPECT_EQ(stopEvents(), 0u);
}

TEST_F(Heartbeat, QuietWhileNotPlayingOrNotOnlineAndResumesAfterwards) {
    struct Phase {
        userState state;
        bool playing;
        bool sends;
    };
    start();
    // The quiet phases break one condition at a time: Online without playing, then Offline and
    // Updating while playing. Online and playing comes after them twice, to show that the same
    // thread takes up sending again.
    for (const Phase phase : {Phase{Online, false, false}, Phase{Offline, true, false}, Phase{Online, true, true},
                              Phase{Updating, true, false}, Phase{Online, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "state " << phase.state << " playing " << phase.playing);
        state = phase.state;
        playing = phase.playing;
        usleep(1100 * 1000);  // a pass that still saw the phase before may have sent
        service->clearRequests();
        // Long enough for two passes, of which a sending phase has to show at least one.
        usleep(2100 * 1000);
        if (phase.sends) {
            EXPECT_GE(heartbeats(), 1u);
        } else {
            EXPECT_EQ(heartbeats(), 0u);
        }
    }
    EXPECT_TRUE(thread.joinable());
}

TEST_F(Heartbeat, EachConflictStopsPlaybackAndTheHeartbeatGoesOn) {
    service->setState({{"playingElsewhere", true}});
    start();
    // A second event proves that the loop outlived the first 409 and reports later ones too.
    ASSERT_TRUE(eventually([&] { return stopEvents() >= 2; }));
    EXPECT_EQ(state.load(), Online);
    service->setState({{"playingElsewhere", false}});
    // Lets a conflict reply that is already on its way arrive before the events are counted.
    usleep(300 * 1000);
    const size_t conflicts = stopEvents();
    usleep(1500 * 1000);
    EXPECT_EQ(stopEvents(), conflicts);
    // Each conflict took one heartbeat. With 2 conflicts there must be at least 3 heartbeats, so
    // one was sent after the conflict ended.
    EXPECT_GE(heartbeats(), conflicts + 1);
}

TEST_F(Heartbeat, AnUnauthorizedHeartbeatIsIgnored) {
    networking->set_authorization("Bearer expired");
    start();
    // Two heartbeats are needed to show that the loop carries on after a 401; the state stays
    // Online.
    ASSERT_TRUE(eventually([&] { return heartbeats() >= 2; }));
    EXPECT_EQ(stopEvents(), 0u);
    EXPECT_EQ(state.load(), Online);
}

TEST_F(Heartbeat, EndsAtOnceWhenAskedAndAtTheNextPassWhenTheLockStops) {
    playing = false;
    start();
    usleep(200 * 1000);
    auto begin = std::chrono::steady_clock::now();
    stop();
    // Passes are a second apart, so ending within 500 ms means the request cuts the wait between
    // them short.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));

    // The old data has already been told to stop, so the next run needs a new one. The thread was
    // given a reference to it and had to be joined first.
    data = std::make_unique<BackgroundData>(owner, networking.get(), state, "device-77", [] { return true; },
                                            [](partnerEvent, const char*) {});
    start();
    usleep(200 * 1000);
    lock.stop();
    begin = std::chrono::steady_clock::now();
    // Nobody calls request_stop() here: the stopped lock alone must end the loop. It is noticed at
    // the next pass, which is why the limit is 1500 ms and not 500.
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    // A reply handled while the lock is stopped reports nothing.
    service->setState({{"playingElsewhere", true}});
    BackgroundThread::send_heartbeat(*data, lock);
    usleep(500 * 1000);
    EXPECT_EQ(stopEvents(), 0u);
}

TEST_F(Heartbeat, TheClientRunsItFromLoginToLogoutAndAcrossARefresh) {
    const std::string folder = freshFolder("client-heartbeat");
    auto c = std::make_unique<TestClient>(service->api(), folder);
    c->get().login("test-code");
    ASSERT_TRUE(c->events.waitFor(1));
    ASSERT_TRUE(c->details().background_thread.joinable());
    // Kept to compare addresses later: going offline, coming back and refreshing the token must
    // not replace the heartbeat's data.
    BackgroundData* first = c->details().background_data.get();
    EXPECT_TRUE(c->get().goOffline());
    EXPECT_TRUE(c->get().goOnline());
    service->setState({{"expireAccessTokens", true}});
    ReportRecorder reports;
    c->get().query(&ReportRecorder::callback, &reports, new request("/my/streaming-quality/"));
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.reports()[0].status, query::Success);
    // The same thread, still running.
    EXPECT_EQ(c->details().background_data.get(), first);
    EXPECT_TRUE(c->details().background_thread.joinable());
    // The limit covers the whole logout, which has to end the heartbeat thread on the way.
    const auto begin = std::chrono::steady_clock::now();
    c->get().logout();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_FALSE(c->details().background_thread.joinable());
    // A heartbeat must be able to start again after a logout, and this login leaves a loaded
    // client for the destructor to take down.
    c->get().login("test-code");
    ASSERT_TRUE(c->events.waitFor(3));
    // Destroying a loaded client ends its threads (the test's time limit watches).
    c.reset();
}

}  // namespace
