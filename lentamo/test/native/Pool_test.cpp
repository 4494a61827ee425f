/*
 * Exercises StretchWorkerPool with a scripted handler in place of a real engine, so that a test
 * decides when a request blocks, fails or replies. Each request carries its command and identity
 * packed into one number; the handler unpacks it on the worker thread, notes it in the shared
 * Script and replies, and the Fixture collects what the pool delivers. Comparing the handled list
 * with the delivered one shows whether a request was dropped before the handler or only its reply
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "StretchWorkerPool.h"
#include "TempFolder.h"

namespace {

::testing::Environment* const kTemp =
    ::testing::AddGlobalTestEnvironment(new mixloom_test::TempWorkingFolder("lentamo-native"));

// A handler scripted through the request's output offset (the only field
// its rebuild sees): command * 100000 + instance * 1000 + sequence, where
// command 1 throws, 2 blocks until released, 0 replies once.
struct Script {
  // Guards the order list, which several workers append to; the counters and the release flag are
  // atomic and need no lock.
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> release{false};
};

// Only the rebuild does anything; the other overrides are empty, so no audio work affects timing
// or replies.
class ScriptedHandler : public BaseStretchHandler {
 public:
  ScriptedHandler(ReplyCallback sink, Script& script) : BaseStretchHandler(std::move(sink)), script(script) {}
  int fillReceiveBuffer(bool) override { return 0; }
  int fillSendBuffer(const float* const*, unsigned, bool) override { return 0; }
  int getLatency() override { return 0; }
  void setPitchAndStretch(double, double) override {}
  void preProcessStretcher(EventDataIn) override {}
  void correctDrift(EventDataIn, int) override {}
  int fillPreFillBuffer(const float* const*, unsigned, float* const*) override { return 0; }

  void reInitStretcher(int code) override {
    const int now = ++script.running;
    int seen = script.maxRunning;
    // Raises the maximum without a lock: a failed exchange reloads seen with the current value,
    // and the loop ends once that is no longer below now.
    while (now > seen && !script.maxRunning.compare_exchange_weak(seen, now)) {
    }
    // 201003 splits into command 2 and key 1003, which is instance 1, sequence 3.
    const int command = code / 100000;
    const int key = code % 100000;
    if (command == 1) {
      // The throw skips the decrement at the end, so the count has to be lowered here or it would
      // stay too high.
      --script.running;
      throw std::runtime_error("scripted failure");
    }
    while (command == 2 && !script.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause keeps a request running long enough for two instances to overlap and be counted in
    // maxRunning.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      // The key is noted before the reply goes out, so order also holds requests whose reply the
      // pool later discards.
      std::lock_guard<std::mutex> lock(script.mutex);
      script.order.push_back(key);
    }
    EventDataOut out;
    out.instanceId = key / 1000;
    out.workSequence = key % 1000;
    replyCallback(out);
    --script.running;
  }
  Script& script;
};

// A sender the test switches off.
struct Sender : RequestOrigin {
  // Atomic because the test thread clears it while a worker may be asking.
  std::atomic<bool> open{true};
  bool receiving() const override { return open; }
};

struct Fixture {
  Script script;
  std::mutex replyMutex;
  std::vector<int> replies;
  std::vector<const RequestOrigin*> senders;
  // Declared last and therefore destroyed first, while the script, the mutex and the lists its
  // callbacks use still exist.
  std::unique_ptr<StretchWorkerPool> pool;

  explicit Fixture(std::chrono::milliseconds stall = StretchWorkerPool::kDefaultStallLimit) {
    pool = std::make_unique<StretchWorkerPool>(
        [this](EventDataOut reply, const OriginRef& origin) {
          // The handler's own closing reply of each (failed) rebuild is not
          // part of the script.
          if (!reply.type.empty()) return;
          // Replies of different instances arrive on different worker threads.
          std::lock_guard<std::mutex> lock(replyMutex);
          replies.push_back(reply.instanceId * 1000 + reply.workSequence);
          senders.push_back(origin.get());
        },
        [this](StretchHandlerType, ReplyCallback sink) -> std::unique_ptr<BaseStretchHandler> {
          return std::make_unique<ScriptedHandler>(sink, script);
        },
        stall);
  }
  void send(int id, int sequence, int command = 0, OriginRef origin = nullptr) {
    EventDataIn request;
    request.type = "audio-stretch-request";
    request.instanceId = id;
    // The packing needs sequences below 1000 and instance ids below 100, otherwise one part would
    // spill into the next.
    request.outputOffset = command * 100000 + id * 1000 + sequence;
    pool->addEvent(id, request, std::move(origin));
  }
  std::vector<int> delivered() {
    std::lock_guard<std::mutex> lock(replyMutex);
    return replies;
  }
};

}  // namespace

TEST(StretchWorkerPool, KeepsOrderPerInstanceAndRunsInstancesTogether) {
  Fixture f;
  f.pool->initialize(1, StretchHandlerType::Rubberband);
  f.pool->initialize(2, StretchHandlerType::Rubberband);
  for (int i = 0; i < 5; ++i) {
    f.send(1, i);
    f.send(2, i);
  }
  f.pool->terminate(1);
  f.pool->terminate(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> one, two;
  for (int key : f.delivered()) (key / 1000 == 1 ? one : two).push_back(key % 1000);
  EXPECT_EQ(one, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(two, (std::vector<int>{0, 1, 2, 3, 4}));
  // Two requests did run at once, and never more than two, so no instance had two under way.
  EXPECT_EQ(f.script.maxRunning, 2);
  // Terminated: dropped.
  f.send(1, 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.delivered().size(), 10u);
}

TEST(StretchWorkerPool, AThrowingRequestLeavesTheWorkerRunning) {
  Fixture f;
  f.pool->initialize(1, StretchHandlerType::Elastique);
  f.send(1, 0);
  f.send(1, 1, 1);
  f.send(1, 2);
  f.pool->terminate(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Request 1001 throws and leaves no scripted reply; 1002 shows that the same worker carried on.
  EXPECT_EQ(f.delivered(), (std::vector<int>{1000, 1002}));
}

TEST(StretchWorkerPool, ShutdownWorksOffTheQueueButDeliversNothing) {
  Fixture f;
  f.pool->initialize(1, StretchHandlerType::Elastique);
  f.send(1, 0, 2);
  for (int i = 1; i < 5; ++i) f.send(1, i);
  // The first request blocks until released and shutdown waits for the queue, so the release has
  // to come from another thread while shutdown is under way.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.script.release = true;
  });
  f.pool->shutdown();
  releaser.join();
  EXPECT_EQ(f.script.order.size(), 5u);
  EXPECT_TRUE(f.delivered().empty());
  f.pool->shutdown();  // nothing left
}

TEST(StretchWorkerPool, ChangingTheEngineDrainsTheOldWorkerFirst) {
  Fixture f;
  f.pool->initialize(1, StretchHandlerType::Elastique);
  for (int i = 0; i < 3; ++i) f.send(1, i);
  f.pool->initialize(1, StretchHandlerType::Elastique);  // same engine: kept
  f.pool->initialize(1, StretchHandlerType::Rubberband);
  // Checked with no pause after initialize: all three requests must have been handled by the time
  // the change of engine returns.
  EXPECT_EQ(f.script.order.size(), 3u);
  f.send(1, 3);
  f.pool->terminate(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.delivered(), (std::vector<int>{1000, 1001, 1002, 1003}));
}

TEST(StretchWorkerPool, RepliesCarryTheirSenderAndASilentSenderLosesOnlyItsOwnRequests) {
  Fixture f;
  auto a = std::make_shared<Sender>();
  auto b = std::make_shared<Sender>();
  f.pool->initialize(1, StretchHandlerType::Elastique);
  f.send(1, 0, 2, a);  // blocks until released
  f.send(1, 1, 0, a);
  f.send(1, 2, 0, b);
  f.send(1, 3, 0, a);
  f.send(1, 4, 0, b);
  f.send(1, 5);
  while (f.script.running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closed only once request 1000 is running and before it is released, so 1001 and 1003 are still
  // queued when their sender stops receiving.
  a->open = false;
  f.script.release = true;
  f.pool->terminate(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The request already under way when its sender went still replies (the
  // binding drops that reply); the sender's queued ones never reach the
  // handler, the other sender's and the unsent one's all do.
  EXPECT_EQ(f.script.order, (std::vector<int>{1000, 1002, 1004, 1005}));
  EXPECT_EQ(f.delivered(), (std::vector<int>{1000, 1002, 1004, 1005}));
  std::lock_guard<std::mutex> lock(f.replyMutex);
  // A request sent without an origin arrives with a null one and is delivered all the same.
  EXPECT_EQ(f.senders, (std::vector<const RequestOrigin*>{a.get(), b.get(), b.get(), nullptr}));
}

TEST(StretchWorkerPool, ADetachedWorkerTakesNoNewRequestsAndFinishesOnAnotherThread) {
  Fixture f;
  f.pool->initialize(1, StretchHandlerType::Elastique);
  for (int i = 0; i < 4; ++i) f.send(1, i);
  std::unique_ptr<StretchWorkerThread> worker = f.pool->detach(1);
  ASSERT_NE(worker, nullptr);
  // Detaching hands over ownership and removes the instance from the pool, so a second call finds
  // nothing and the request sent next is dropped.
  EXPECT_EQ(f.pool->detach(1), nullptr);
  f.send(1, 9);
  std::thread finisher(StretchWorkerPool::finish, std::move(worker));
  finisher.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.delivered(), (std::vector<int>{1000, 1001, 1002, 1003}));
}

TEST(StretchWorkerPool, TerminateGivesUpOnAHungWorker) {
  Script* leaked = nullptr;
  {
    // A stall limit of 200 ms keeps the wait short: the script is not released until terminate has
    // returned, so the worker cannot finish by itself.
    auto f = std::make_unique<Fixture>(std::chrono::milliseconds(200));
    f->pool->initialize(1, StretchHandlerType::Elastique);
    f->send(1, 0, 2);
    f->send(1, 1);
    const auto started = std::chrono::steady_clock::now();
    f->pool->terminate(1);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, std::chrono::seconds(2));
    // The pool goes before the abandoned thread wakes: its reply must find
    // the pool closed. The script it still uses outlives the test.
    f->pool.reset();
    leaked = &f->script;
    f->script.release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Kept reachable for the rest of the process, never freed: the thread
    // may still be on its way out.
    static auto* const abandoned = new std::vector<Fixture*>();
    // Giving up ownership here keeps the Fixture's destructor from running and freeing the script
    // under the abandoned thread.
    abandoned->push_back(f.release());
  }
  EXPECT_NE(leaked, nullptr);
}
