/*
 * Carries replies from the shared worker pool to each environment's callback and takes both down
 * in order. When an environment ends, its route stops sending, its instances are detached from the
 * pool, the route leaves the shared list and the share of StretchState is let go; the last share
 * shuts the pool down. Where locks nest, the order is environment, state, route.
 */
#include "StretchEnvironment.h"

#include <utility>

#include "RecordConversion.h"

std::atomic<bool> g_isShuttingDown{false};

std::shared_ptr<ReplyRoute> ReplyRoute::open(Napi::Env env, const Napi::Function& callback) {
  std::shared_ptr<ReplyRoute> route(new ReplyRoute());
  // A share owned by the finalizer, so the route outlives its thread-safe function even if
  // everyone else has dropped it.
  auto* context = new std::shared_ptr<ReplyRoute>(route);
  try {
    route->function = Napi::ThreadSafeFunction::New(
        env, callback, "Callback", 0, 1, context, [](Napi::Env, std::shared_ptr<ReplyRoute>* finalized) {
          {
            // The inner block unlocks before the delete below, which may destroy the route and
            // this mutex with it.
            std::lock_guard<std::mutex> lock((*finalized)->mutex);
            (*finalized)->sending = false;
            (*finalized)->held = false;
          }
          delete finalized;
        });
  } catch (...) {
    delete context;
    throw;
  }
  // The host frees the function in its own clean-up hook when the
  // environment ends. This hook is added after it, so it runs before it
  // (hooks run in reverse order) and the reply thread has stopped sending by
  // the time the function's memory goes.
  route->hookData = new std::shared_ptr<ReplyRoute>(route);
  if (napi_add_env_cleanup_hook(env, environmentEnding, route->hookData) != napi_ok) {
    // Only the hook's share is freed here; the context is left to the finalizer that follows the
    // abort.
    delete route->hookData;
    route->hookData = nullptr;
    route->function.Abort();
    throw Napi::Error::New(env, "The reply callback could not be kept");
  }
  route->sending = true;
  route->held = true;
  return route;
}

void ReplyRoute::environmentEnding(void* data) {
  // Declared before the lock, so the mutex is unlocked before this share, perhaps the last, goes.
  std::unique_ptr<std::shared_ptr<ReplyRoute>> route(static_cast<std::shared_ptr<ReplyRoute>*>(data));
  std::lock_guard<std::mutex> lock((*route)->mutex);
  (*route)->sending = false;
  (*route)->held = false;
  (*route)->hookData = nullptr;
}

bool ReplyRoute::receiving() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sending;
}

void ReplyRoute::send(std::unique_ptr<EventDataOut> reply) {
  // The lock is held across the call so that the function cannot be freed
  // while it is queued; the call never blocks.
  std::lock_guard<std::mutex> lock(mutex);
  if (!sending) return;
  // Ownership passes only on napi_ok; a refused reply is freed here. deliverReply may already have
  // freed a queued one, but release() merely forgets the pointer.
  if (function.NonBlockingCall(reply.get(), deliverReply) == napi_ok) reply.release();
}

void ReplyRoute::stopSending() {
  std::lock_guard<std::mutex> lock(mutex);
  sending = false;
}

bool ReplyRoute::release(napi_env env) {
  std::lock_guard<std::mutex> lock(mutex);
  sending = false;
  if (!held) return false;
  held = false;
  function.Abort();
  // The share is freed only once the hook is removed, since a hook still in place would use it.
  if (hookData != nullptr && napi_remove_env_cleanup_hook(env, environmentEnding, hookData) == napi_ok) {
    delete hookData;
  }
  hookData = nullptr;
  return true;
}

StretchState::~StretchState() {
  // Replies still on their way are dropped by the reply callback.
  g_isShuttingDown = true;
  // Routes stop before the pool does, so replies made during the shutdown are dropped in send.
  for (const auto& route : routes) route->stopSending();
  if (pool_) {
    // Called outright because a caller of pool() may still hold a share, and then reset alone
    // would not end the pool.
    pool_->shutdown();
    pool_.reset();
  }
}

std::shared_ptr<StretchWorkerPool> StretchState::pool() const {
  std::lock_guard<std::mutex> lock(mutex);
  return pool_;
}

std::shared_ptr<StretchWorkerPool> StretchState::poolMadeIfNone(const RoutedReplyCallback& reply, bool& made) {
  std::lock_guard<std::mutex> lock(mutex);
  // Test and creation share one lock, so two environments starting together get the same pool;
  // `reply` is used only by the call that makes it.
  made = pool_ == nullptr;
  if (made) pool_ = std::make_shared<StretchWorkerPool>(reply);
  return pool_;
}

std::shared_ptr<StretchWorkerPool> StretchState::takePool() {
  std::lock_guard<std::mutex> lock(mutex);
  return std::move(pool_);
}

void StretchState::addRoute(std::shared_ptr<ReplyRoute> route) {
  std::lock_guard<std::mutex> lock(mutex);
  routes.push_back(std::move(route));
}

void StretchState::dropRoute(const ReplyRoute* route) {
  std::lock_guard<std::mutex> lock(mutex);
  // Routes that have stopped are swept out as well, so the list does not collect dead ones.
  for (auto it = routes.begin(); it != routes.end();) {
    it = it->get() == route || !(*it)->receiving() ? routes.erase(it) : it + 1;
  }
}

bool StretchState::othersReceiving(const ReplyRoute* mine) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& route : routes) {
    if (route.get() != mine && route->receiving()) return true;
  }
  return false;
}

StretchEnvironment::StretchEnvironment(std::shared_ptr<StretchState> state) : state_(std::move(state)) {}

std::shared_ptr<ReplyRoute> StretchEnvironment::route() const {
  std::lock_guard<std::mutex> lock(mutex);
  return route_ && route_->receiving() ? route_ : nullptr;
}

void StretchEnvironment::setRoute(std::shared_ptr<ReplyRoute> route) {
  std::lock_guard<std::mutex> lock(mutex);
  route_ = std::move(route);
  // Without a route the noted ids are forgotten, and a later endInstances detaches nothing.
  if (route_ == nullptr) instances.clear();
}

void StretchEnvironment::noteInstance(int32_t instanceId) {
  std::lock_guard<std::mutex> lock(mutex);
  instances.insert(instanceId);
}

void StretchEnvironment::endInstances() {
  std::set<int32_t> ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (route_) route_->stopSending();
    // The swap empties the set, so a second call finds no ids, and the pool is then called without
    // holding this lock.
    ending.swap(instances);
  }
  std::shared_ptr<StretchWorkerPool> pool = state_ ? state_->pool() : nullptr;
  if (pool == nullptr) return;
  for (int32_t instanceId : ending) StretchWorkerPool::finish(pool->detach(instanceId));
}

void StretchEnvironment::finish() {
  endInstances();
  std::shared_ptr<StretchState> state;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (route_) state_->dropRoute(route_.get());
    route_.reset();
    // Moved to a local so that ~StretchState, which shuts the pool down, runs after the lock is
    // released.
    state.swap(state_);
  }
  // The last environment's share takes the pool with it.
  state.reset();
}
