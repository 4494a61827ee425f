/*
 * Keeps one process-wide owner of the message thread behind a mutex and hands work over to that
 * thread. A posted call goes from Waiting to Running to Done, or from Waiting to Withdrawn. Both
 * sides change its state under the call's own mutex, so when the start and the time limit coincide
 * just one of them wins.
 */
#include "MessageThread.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

std::mutex ownerMutex;
// The owning environment's flag; empty or ended: nobody owns it.
mixloom::EnvironmentEnded owner;

// A posted call and the caller waiting for it.
struct PostedCall {
  enum class State { Waiting, Running, Done, Withdrawn };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Waiting;
  std::exception_ptr failure;
};

}  // namespace

bool claimMessageThread(const mixloom::EnvironmentEnded& environment) {
  const std::lock_guard<std::mutex> lock(ownerMutex);
  if (owner == environment) return true;
  // An owner whose flag is set counts as gone even if it has not released, so the claim passes on.
  if (owner != nullptr && !owner->load()) return false;
  owner = environment;
  juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
  return true;
}

void releaseMessageThread(const mixloom::EnvironmentEnded& environment) {
  const std::lock_guard<std::mutex> lock(ownerMutex);
  // An environment that ends after another has claimed leaves the new owner in place.
  if (owner == environment) owner.reset();
}

bool runOnMessageThread(const std::function<void()>& work, std::chrono::milliseconds limit) {
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    work();
    return true;
  }
  auto call = std::make_shared<PostedCall>();
  // `work` is captured by reference, which holds only while the caller waits; `call` is shared
  // because the lambda may outlive a withdrawn caller.
  const bool posted = juce::MessageManager::callAsync([call, &work] {
    {
      const std::lock_guard<std::mutex> lock(call->mutex);
      // Withdrawn: the caller has gone and `work` with it.
      if (call->state != PostedCall::State::Waiting) return;
      call->state = PostedCall::State::Running;
    }
    call->changed.notify_all();
    std::exception_ptr failure;
    try {
      // Runs unlocked, so the caller can see Running and stop counting the limit.
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(call->mutex);
      call->failure = failure;
      call->state = PostedCall::State::Done;
    }
    call->changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(call->mutex);
  if (!call->changed.wait_for(lock, limit, [&] { return call->state != PostedCall::State::Waiting; })) {
    call->state = PostedCall::State::Withdrawn;
    return false;
  }
  // Begun: it is seen to its end, however long the work takes.
  call->changed.wait(lock, [&] { return call->state == PostedCall::State::Done; });
  if (call->failure) std::rethrow_exception(call->failure);
  return true;
}

}  // namespace corvane
