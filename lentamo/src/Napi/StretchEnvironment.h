#pragma once
// What the stretch addon keeps per JavaScript environment and what all
// environments of the process share.
//
// Shared: one worker pool, used by every environment that loaded the addon
// and torn down when the last of them ends (or by dispose, see Module.cpp).
// Per environment: its own reply function, made from the callback of its
// first initialize, and the instances it initialised. Every request carries
// the reply function of the environment that sent it, so an environment's
// end drops its own queued work and replies and nobody else's.
#include <napi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "EnvironmentRecord.h"
#include "StretchRecords.h"
#include "StretchWorkerPool.h"

// Set by dispose and by the end of the last environment, cleared by the
// initialize that makes a new pool; the reply callback drops every reply
// while it is set.
extern std::atomic<bool> g_isShuttingDown;

// One environment's reply function: a thread-safe function over the host's
// callback. The reply thread sends through it; it stops sending when its
// environment ends, when dispose releases it, or when the host finalizes it.
class ReplyRoute final : public RequestOrigin {
 public:
  // JavaScript thread of env: resource name "Callback", unlimited queue, one
  // thread. Throws a Napi::Error when Node-API refuses.
  static std::shared_ptr<ReplyRoute> open(Napi::Env env, const Napi::Function& callback);

  // Any thread.
  bool receiving() const override;
  // Reply thread: queues a non-blocking call that hands the reply to the
  // callback; a reply that is refused or comes after the end is freed.
  void send(std::unique_ptr<EventDataOut> reply);
  // Any thread, no Node-API: sends nothing more.
  void stopSending();
  // JavaScript thread of the route's own environment: stops sending and
  // releases the function in abort mode (calls still queued are not
  // delivered). Returns whether the function was still held.
  bool release(napi_env env);

 private:
  ReplyRoute() = default;
  static void environmentEnding(void* data);

  mutable std::mutex mutex;
  bool sending = false;
  bool held = false;
  Napi::ThreadSafeFunction function;
  std::shared_ptr<ReplyRoute>* hookData = nullptr;
};

// The part every environment shares.
class StretchState {
 public:
  StretchState() = default;
  // The last environment has ended: shut down as the clean-up hook does (no
  // Node-API; may run on the exiting thread).
  ~StretchState();
  StretchState(const StretchState&) = delete;
  StretchState& operator=(const StretchState&) = delete;

  std::shared_ptr<StretchWorkerPool> pool() const;
  // The pool, made (with `reply` as its reply callback) when there is none;
  // `made` tells which.
  std::shared_ptr<StretchWorkerPool> poolMadeIfNone(const RoutedReplyCallback& reply, bool& made);
  // Empties the slot; the pool goes when its last user lets go.
  std::shared_ptr<StretchWorkerPool> takePool();

  void addRoute(std::shared_ptr<ReplyRoute> route);
  void dropRoute(const ReplyRoute* route);
  // Whether an environment other than the one of `mine` still receives
  // replies from the pool.
  bool othersReceiving(const ReplyRoute* mine) const;

 private:
  mutable std::mutex mutex;
  std::shared_ptr<StretchWorkerPool> pool_;
  std::vector<std::shared_ptr<ReplyRoute>> routes;
};

class StretchEnvironment final : public mixloom::EnvironmentRecord {
 public:
  explicit StretchEnvironment(std::shared_ptr<StretchState> state);

  StretchState& state() { return *state_; }
  // The environment's reply function while it receives, else nullptr.
  std::shared_ptr<ReplyRoute> route() const;
  void setRoute(std::shared_ptr<ReplyRoute> route);
  void noteInstance(int32_t instanceId);
  // Ends the instances this environment initialised: its reply function
  // stops first, so their queued requests of this environment are dropped
  // and only the request under way is finished. Any thread.
  void endInstances();

 protected:
  void finish() override;

 private:
  mutable std::mutex mutex;
  std::shared_ptr<StretchState> state_;
  std::shared_ptr<ReplyRoute> route_;
  std::set<int32_t> instances;
};
