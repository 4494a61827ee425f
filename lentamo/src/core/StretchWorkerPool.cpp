/*
 * Requests go from the pool to the worker of their instance, through that worker's handler, and
 * the replies come back to one callback. The handler replies through a sink on the worker's own
 * thread; the sink pairs each reply with the sender noted there and queues it for the reply
 * thread. Ending a worker takes two steps in order, draining and then destroying, because
 * destruction stops it after the request in hand. Shutdown raises its flag first, which drops
 * replies from then on, and the reply thread goes last, once the sink is cut off from it.
 */
#include "StretchWorkerPool.h"

#include <exception>
#include <string>
#include <vector>

#include "AddonFileLogger.h"
#include "ElastiqueStretchHandler.h"
#include "RubberbandStretchHandler.h"

namespace {

// The sender of the request the calling worker thread is processing: the
// handlers reply through the sink on that thread, from inside
// processRequest, so the sink finds the sender here.
thread_local const OriginRef* currentOrigin = nullptr;

// Notes the sender for the length of one request and puts the earlier value back even when the
// handler throws. It keeps only the address, so the OriginRef must outlive the scope.
struct OriginScope {
  explicit OriginScope(const OriginRef& origin) : previous(currentOrigin) { currentOrigin = &origin; }
  ~OriginScope() { currentOrigin = previous; }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;
  const OriginRef* previous;
};

}  // namespace

StretchWorkerThread::StretchWorkerThread(std::unique_ptr<BaseStretchHandler> handler,
                                         std::chrono::milliseconds stallLimit)
    : state(std::make_shared<State>()), stallLimit(stallLimit) {
  // The handler has to be in the state before the thread starts, since run uses it without
  // checking for null.
  state->handler = std::move(handler);
  thread = std::thread(run, state);
}

StretchWorkerThread::~StretchWorkerThread() {
  std::unique_lock<std::mutex> lock(state->mutex);
  // The worker reads this flag after each request, so whatever is still queued behind the current
  // one is dropped. Callers that want the queue worked off call waitUntilDrained first.
  state->stopRequested = true;
  state->wake.notify_all();
  // A handler that never returns must not hang the host: after the stall
  // limit the thread is left to itself, still owning its state.
  const bool ended = state->finishedSignal.wait_for(lock, stallLimit, [this] { return state->finished; });
  lock.unlock();
  if (ended) {
    thread.join();
  } else {
    Logger::getInstance().Log(WARNING, "StretchWorkerThread", "Stretch worker did not stop in time; leaving it behind");
    thread.detach();
  }
}

void StretchWorkerThread::addEvent(const EventDataIn& request, OriginRef origin) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->queue.emplace_back(request, std::move(origin));
  state->wake.notify_all();
}

void StretchWorkerThread::waitUntilDrained() {
  uint64_t seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // An empty queue does not mean an idle handler: run takes a request out before processing
      // it, so the last one may still be under way. The destructor waits for that one.
      if (state->queue.empty() || state->finished) return;
      if (state->completed != seen) {
        seen = state->completed;
        lastProgress = std::chrono::steady_clock::now();
      }
    }
    // The limit counts from the last completed request, not from the call: with 30 s, ten queued
    // requests of 20 s each are waited for, though together they take 200 s.
    if (std::chrono::steady_clock::now() - lastProgress > stallLimit) {
      Logger::getInstance().Log(WARNING, "waitUntilDrained", "Stretch worker made no progress; its queued requests are dropped");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void StretchWorkerThread::run(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      std::pair<EventDataIn, OriginRef> next = std::move(state->queue.front());
      state->queue.pop_front();
      // The handler runs without the mutex, so addEvent can go on queueing and the drain can read
      // its counter meanwhile.
      lock.unlock();
      // A failing request must not end the thread: later requests of the
      // instance still need it, and an exception here would end the process.
      if (next.second == nullptr || next.second->receiving()) {
        const OriginScope scope(next.second);
        try {
          state->handler->processRequest(std::move(next.first));
        } catch (const std::exception& error) {
          Logger::getInstance().Log(WARNING, "run", std::string("Stretch request failed: ") + error.what());
        } catch (...) {
          Logger::getInstance().Log(WARNING, "run", "Stretch request failed with an unknown error");
        }
      }
      lock.lock();
      // Skipped and failed requests count too, so a run of them still shows as progress to
      // waitUntilDrained.
      ++state->completed;
      if (state->stopRequested) break;
      continue;
    }
    if (state->stopRequested) break;
    // No predicate is needed: the loop checks the queue and the flag again after every wake-up,
    // under the mutex their writers hold.
    state->wake.wait(lock);
  }
  // The handler goes on this thread, where it was used.
  std::unique_ptr<BaseStretchHandler> handler = std::move(state->handler);
  lock.unlock();
  // Destroyed outside the mutex and before finished is set, so the stall limit in the destructor
  // also covers a handler that hangs while being destroyed.
  handler.reset();
  lock.lock();
  state->finished = true;
  state->finishedSignal.notify_all();
}

StretchReplyThread::StretchReplyThread(RoutedReplyCallback callback, const std::atomic<bool>& poolShutdown)
    : callback(std::move(callback)), poolShutdown(poolShutdown) {
  thread = std::thread([this] { run(); });
}

StretchReplyThread::~StretchReplyThread() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  wake.notify_all();
  // Waits without a limit for a callback in progress; replies still queued behind it are dropped.
  thread.join();
}

void StretchReplyThread::addEvent(const EventDataOut& reply, OriginRef origin) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.emplace_back(reply, std::move(origin));
  }
  wake.notify_all();
}

bool StretchReplyThread::idle() {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.empty() && !isDelivering;
}

void StretchReplyThread::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      std::pair<EventDataOut, OriginRef> reply = std::move(queue.front());
      queue.pop_front();
      // Set before the lock goes, so idle() never sees an empty queue while
      // a reply is on its way.
      if (!poolShutdown) isDelivering = true;
      lock.unlock();
      // Once the pool is shutting down the reply is taken off the queue but not delivered, so the
      // queue still empties and idle() can become true.
      if (isDelivering) {
        try {
          callback(std::move(reply.first), reply.second);
        } catch (...) {
          Logger::getInstance().Log(WARNING, "run", "Stretch reply could not be delivered");
        }
        isDelivering = false;
      }
      lock.lock();
      if (stopRequested) break;
      continue;
    }
    if (stopRequested) break;
    wake.wait(lock);
  }
}

StretchWorkerPool::StretchWorkerPool(RoutedReplyCallback callback, HandlerFactory factory,
                                     std::chrono::milliseconds stallLimit)
    : factory(factory ? std::move(factory) : HandlerFactory(makeHandler)), stallLimit(stallLimit) {
  replyThread = std::make_unique<StretchReplyThread>(std::move(callback), isShutdown);
  sinkState->replyThread = replyThread.get();
  replySink = [state = sinkState, shutdown = &isShutdown](EventDataOut reply) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The order of the two tests matters: the shutdown flag lives in the pool, and a worker left
    // behind may get here after the pool is gone. The null pointer, kept in the shared state, then
    // ends the call before the flag is read.
    if (state->replyThread == nullptr || *shutdown) return;
    state->replyThread->addEvent(reply, currentOrigin != nullptr ? *currentOrigin : nullptr);
  };
}

StretchWorkerPool::StretchWorkerPool(std::function<void(EventDataOut)> callback, HandlerFactory factory,
                                     std::chrono::milliseconds stallLimit)
    : StretchWorkerPool(RoutedReplyCallback([callback = std::move(callback)](EventDataOut reply, const OriginRef&) {
                          callback(std::move(reply));
                        }),
                        std::move(factory), stallLimit) {}

StretchWorkerPool::~StretchWorkerPool() {
  shutdown();
  {
    // Taking the sink's mutex lets a reply that is just being queued finish before the reply
    // thread is destroyed.
    std::lock_guard<std::mutex> lock(sinkState->mutex);
    sinkState->replyThread = nullptr;
  }
  replyThread.reset();
}

std::unique_ptr<BaseStretchHandler> StretchWorkerPool::makeHandler(StretchHandlerType type, ReplyCallback sink) {
  if (type == StretchHandlerType::Rubberband) return std::make_unique<RubberbandStretchHandler>(std::move(sink));
  return std::make_unique<ElastiqueStretchHandler>(std::move(sink));
}

void StretchWorkerPool::finish(std::unique_ptr<StretchWorkerThread> worker) {
  if (worker == nullptr) return;
  worker->waitUntilDrained();
  worker.reset();
}

void StretchWorkerPool::initialize(int32_t instanceId, StretchHandlerType type) {
  std::unique_lock<std::mutex> lock(mutex);
  auto found = workers.find(instanceId);
  if (found != workers.end()) {
    // The same type keeps the running worker together with its queue and its handler's state.
    if (found->second->handlerType == type) return;
    std::unique_ptr<StretchWorkerThread> old = std::move(found->second);
    workers.erase(found);
    // Draining can take long, so the pool is unlocked for it and other instances go on being
    // served. Requests for this instance find no worker in the meantime and are dropped.
    lock.unlock();
    finish(std::move(old));
    lock.lock();
  }
  auto worker = std::make_unique<StretchWorkerThread>(factory(type, replySink), stallLimit);
  worker->handlerType = type;
  workers[instanceId] = std::move(worker);
}

void StretchWorkerPool::addEvent(int32_t instanceId, const EventDataIn& request, OriginRef origin) {
  if (isShutdown) return;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = workers.find(instanceId);
  if (found == workers.end()) return;
  found->second->addEvent(request, std::move(origin));
}

std::unique_ptr<StretchWorkerThread> StretchWorkerPool::detach(int32_t instanceId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = workers.find(instanceId);
  if (found == workers.end()) return nullptr;
  std::unique_ptr<StretchWorkerThread> worker = std::move(found->second);
  workers.erase(found);
  return worker;
}

bool StretchWorkerPool::terminate(int32_t instanceId) {
  // An unknown instanceId gives a null worker, which finish ignores, so the result is true in that
  // case as well.
  finish(detach(instanceId));
  return true;
}

// Must not be called from the reply callback: it waits for idle(), which stays false until that
// callback returns. A repeated call, such as the destructor's after an explicit one, finds no
// workers left.
void StretchWorkerPool::shutdown() {
  isShutdown = true;
  std::vector<StretchWorkerThread*> listed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : workers) listed.push_back(entry.second.get());
  }
  for (StretchWorkerThread* worker : listed) worker->waitUntilDrained();
  while (!replyThread->idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::map<int32_t, std::unique_ptr<StretchWorkerThread>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending.swap(workers);
  }
  // The workers' destructors wait for their threads, so they run here, after the pool's mutex has
  // been released.
  ending.clear();
}
