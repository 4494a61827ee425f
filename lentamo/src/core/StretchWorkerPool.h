#pragma once
// One worker thread per stretch instance, each working off its own queue in
// order, and one reply thread that delivers every instance's replies in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseStretchHandler.h"
#include "StretchRecords.h"

using HandlerFactory = std::function<std::unique_ptr<BaseStretchHandler>(StretchHandlerType, ReplyCallback)>;

// Who sent a request. The replies a request produces are handed to the reply
// callback together with its sender, and a request whose sender has stopped
// receiving is dropped before its handler sees it: the binding gives each
// JavaScript environment its own sender, so the end of one environment drops
// that environment's work and nobody else's.
class RequestOrigin {
 public:
  virtual ~RequestOrigin() = default;
  // Any thread.
  virtual bool receiving() const = 0;
};
using OriginRef = std::shared_ptr<RequestOrigin>;
// The reply callback with the sender of the request that produced the reply
// (empty for a request queued without one).
using RoutedReplyCallback = std::function<void(EventDataOut, const OriginRef&)>;

class StretchWorkerThread {
 public:
  StretchWorkerThread(std::unique_ptr<BaseStretchHandler> handler, std::chrono::milliseconds stallLimit);
  ~StretchWorkerThread();
  StretchWorkerThread(const StretchWorkerThread&) = delete;
  StretchWorkerThread& operator=(const StretchWorkerThread&) = delete;

  void addEvent(const EventDataIn& request, OriginRef origin = nullptr);
  // JavaScript thread: returns once the queue is empty, or once the worker
  // has made no progress for the stall limit (a hung handler).
  void waitUntilDrained();

  StretchHandlerType handlerType = StretchHandlerType::Elastique;

 private:
  // Shared with the thread, so that a thread abandoned in a hung handler
  // keeps what it uses alive after the worker object is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finishedSignal;
    std::deque<std::pair<EventDataIn, OriginRef>> queue;
    bool stopRequested = false;
    bool finished = false;
    uint64_t completed = 0;
    std::unique_ptr<BaseStretchHandler> handler;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state;
  std::thread thread;
  std::chrono::milliseconds stallLimit;
};

class StretchReplyThread {
 public:
  StretchReplyThread(RoutedReplyCallback callback, const std::atomic<bool>& poolShutdown);
  ~StretchReplyThread();
  StretchReplyThread(const StretchReplyThread&) = delete;
  StretchReplyThread& operator=(const StretchReplyThread&) = delete;

  void addEvent(const EventDataOut& reply, OriginRef origin = nullptr);
  bool idle();

 private:
  void run();

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<EventDataOut, OriginRef>> queue;
  bool stopRequested = false;
  std::atomic<bool> isDelivering{false};
  RoutedReplyCallback callback;
  const std::atomic<bool>& poolShutdown;
  std::thread thread;
};

class StretchWorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultStallLimit{30000};

  explicit StretchWorkerPool(RoutedReplyCallback callback, HandlerFactory factory = nullptr,
                             std::chrono::milliseconds stallLimit = kDefaultStallLimit);
  explicit StretchWorkerPool(std::function<void(EventDataOut)> callback, HandlerFactory factory = nullptr,
                             std::chrono::milliseconds stallLimit = kDefaultStallLimit);
  ~StretchWorkerPool();
  StretchWorkerPool(const StretchWorkerPool&) = delete;
  StretchWorkerPool& operator=(const StretchWorkerPool&) = delete;

  void initialize(int32_t instanceId, StretchHandlerType type);
  void addEvent(int32_t instanceId, const EventDataIn& request, OriginRef origin = nullptr);
  bool terminate(int32_t instanceId);
  void shutdown();

  // terminate in its two halves, for a caller that must not wait on its own
  // thread: detach takes the instance out of the pool at once (later
  // requests for it are dropped) and returns its worker, or nullptr for an
  // unknown instanceId; finish works off the worker's queue, stops its thread
  // and destroys it, on any thread, without the pool.
  std::unique_ptr<StretchWorkerThread> detach(int32_t instanceId);
  static void finish(std::unique_ptr<StretchWorkerThread> worker);

  static std::unique_ptr<BaseStretchHandler> makeHandler(StretchHandlerType type, ReplyCallback sink);

 private:

  // Shared with every sink, so that a worker left behind in a hung handler
  // finds the pool closed instead of reaching into freed memory.
  struct SinkState {
    std::mutex mutex;
    StretchReplyThread* replyThread = nullptr;
  };

  std::map<int32_t, std::unique_ptr<StretchWorkerThread>> workers;
  std::shared_ptr<SinkState> sinkState = std::make_shared<SinkState>();
  ReplyCallback replySink;
  std::mutex mutex;
  std::atomic<bool> isShutdown{false};
  std::unique_ptr<StretchReplyThread> replyThread;
  HandlerFactory factory;
  std::chrono::milliseconds stallLimit;
};
