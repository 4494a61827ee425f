/*
 * Exercises the mutex, synchronizer and thread helpers from outside, with real threads and short
 * waits. Whether a lock is really held is judged by a second thread trying to take it, because the
 * mutex is recursive and the owning thread would always succeed. The lock tests cover moving,
 * early release, stopping and resuming, and giving up one level for a while. The thread tests run
 * each name in a thread of its own and compare sleeping and wall time with the standard clocks.
 */
#include "dudovozi/os_sync.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "dudovozi/os_thread.h"

namespace os = dudovozi::os;

namespace {

// Asks whether another thread can take the mutex now. A probe that finds it
// held keeps waiting and is joined when the prober goes, which must be after
// the test's own locks are released (declare the prober first).
class Prober {
public:
    ~Prober() {
        for (auto& t : threads_) t.join();
    }
    bool freeForOthers(os::recursive_mutex& m) {
        // Shared with the thread because a blocked probe sets the promise long after this call has
        // returned.
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> done = taken->get_future();
        threads_.emplace_back([&m, taken] {
            os::recursive_mutex_lock held(m);
            taken->set_value();
        });
        // False means that the lock was not obtained within 300 ms, so each probe expected to fail
        // costs that long.
        return done.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    }

private:
    std::vector<std::thread> threads_;
};

TEST(OsSync, RecursiveLockAndMove) {
    os::recursive_mutex m;
    Prober probe;
    {
        os::recursive_mutex_lock outer(m);
        EXPECT_TRUE(outer.owns_lock);
        os::recursive_mutex_lock inner(m);
        EXPECT_TRUE(inner.owns_lock);
        // Ownership moves without a second lock call, so two levels are held here, by outer and
        // moved, and inner must not release one.
        os::recursive_mutex_lock moved(std::move(inner));
        EXPECT_FALSE(inner.owns_lock);
        EXPECT_TRUE(moved.owns_lock);
        EXPECT_EQ(moved.mutex, &m);
    }
    EXPECT_TRUE(probe.freeForOthers(m));
    os::recursive_mutex_lock early(m);
    EXPECT_EQ(early.unlock(), 0);
    EXPECT_FALSE(early.owns_lock);
    EXPECT_TRUE(probe.freeForOthers(m));
}

TEST(OsSync, StoppedSynchronizerHandsOutEmptyLocks) {
    os::thread_synchronizer sync;
    Prober probe;
    sync.stop();
    {
        auto here = sync.lock();
        EXPECT_FALSE(here.owns_lock);
        std::thread([&] { EXPECT_FALSE(sync.lock().owns_lock); }).join();
        // An empty lock must hold nothing: if here had locked the mutex and merely reported false,
        // this probe would time out.
        EXPECT_TRUE(probe.freeForOthers(sync));
    }
    sync.resume();
    auto again = sync.lock();
    EXPECT_TRUE(again.owns_lock);
    EXPECT_FALSE(probe.freeForOthers(sync));
}

TEST(OsSync, StopWaitsForTheHolder) {
    os::thread_synchronizer sync;
    std::atomic<bool> stopped{false};
    std::thread stopper;
    {
        auto held = sync.lock();
        stopper = std::thread([&] {
            sync.stop();
            stopped = true;
        });
        // Gives the other thread time to enter stop(), so the flag being still false shows that
        // stop() is blocked by the held lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(stopped);
    }
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(sync.lock().owns_lock);
}

TEST(OsSync, TemporaryUnlockGivesUpOneLevel) {
    os::thread_synchronizer sync;
    Prober probe;
    auto once = sync.lock();
    {
        os::temporary_unlock open(sync);
        EXPECT_TRUE(probe.freeForOthers(sync));
    }
    EXPECT_FALSE(probe.freeForOthers(sync));
    // A second level on top of once. Giving up one of two leaves one held, so the probe below
    // fails where the earlier one succeeded.
    auto twice = sync.lock();
    {
        os::temporary_unlock open(sync);
        EXPECT_FALSE(probe.freeForOthers(sync));
    }
}

TEST(OsThread, LongNamesAreShortForTheKernelAndWholeForLogs) {
    // The kernel name has room for 15 bytes and a terminator. The last case has 14 ASCII bytes and
    // a two-byte character, so a cut at 15 would split it and the whole character is dropped.
    struct Case {
        std::string name;
        std::string kernel;
    } cases[] = {
        {"quillon playlists", "quillon playlis"},
        {"Dudovozi HTTP worker", "Dudovozi HTTP w"},
        {"short", "short"},
        {"exactly15chars!", "exactly15chars!"},
        {"12345678901234\xC3\xA9", "12345678901234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&] {
            EXPECT_EQ(os::current_thread_name(), "");
            os::name_current_thread(c.name);
            os::lower_current_thread_priority();
            char kernel[32] = {};
            ASSERT_EQ(pthread_getname_np(pthread_self(), kernel, sizeof kernel), 0);
            EXPECT_EQ(std::string(kernel), c.kernel);
            EXPECT_EQ(os::current_thread_name(), c.name);
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_OTHER));
        }).join();
    }
}

TEST(OsThread, ClockAndSleep) {
    const auto before = std::chrono::steady_clock::now();
    os::sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Two seconds of tolerance absorb a second boundary passing between the two readings.
    EXPECT_NEAR(static_cast<double>(os::time_since_epoch()), static_cast<double>(now), 2.0);
}

}  // namespace
