#pragma once
// What an addon keeps for one JavaScript environment (the main thread's and
// each worker thread's that loads it): the environment's instance data,
// finished by its clean-up hook before the environment goes.
//
// process.exit() on the main thread ends the process without running the
// clean-up hooks, so the records whose hook has not run are also finished at
// exit, from the exiting thread. finish() therefore never calls Node-API and
// must be safe to run on a thread other than the environment's own.
#include <napi.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace mixloom {

// Set once the environment's clean-up hook has run (or the process is
// exiting). Work that may outlive a call (a promise worker, a reply queue)
// holds it and stops touching the environment once it reads true.
using EnvironmentEnded = std::shared_ptr<const std::atomic<bool>>;

// The line from the threads of one environment's work back to its
// JavaScript thread. The host frees an environment's thread-safe functions
// when the environment goes, so a thread posts to one only through here:
// once the environment has ended nothing is posted, and the end waits for a
// post under way.
class SettleLine {
 public:
  SettleLine() = default;
  SettleLine(const SettleLine&) = delete;
  SettleLine& operator=(const SettleLine&) = delete;

  // Any thread: runs `post` unless the environment has ended; false when it
  // has (nothing was run) or `post` says it failed.
  template <class Post>
  bool whileLive(Post post) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_->load()) return false;
    return post();
  }
  // Sets the ended flag once no post is under way.
  void end() {
    std::lock_guard<std::mutex> hold(mutex_);
    ended_->store(true);
  }

  EnvironmentEnded endedFlag() const { return ended_; }
  const std::atomic<bool>& ended() const { return *ended_; }

 private:
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
};

class EnvironmentRecord {
 public:
  EnvironmentRecord() = default;
  virtual ~EnvironmentRecord() = default;
  EnvironmentRecord(const EnvironmentRecord&) = delete;
  EnvironmentRecord& operator=(const EnvironmentRecord&) = delete;

  // Any thread.
  EnvironmentEnded endedFlag() const { return line_->endedFlag(); }
  bool hasEnded() const { return line_->ended().load(); }
  std::shared_ptr<SettleLine> settleLine() const { return line_; }

  // Sets the ended flag, then runs finish() once. Called by the clean-up
  // hook and at exit; a second call does nothing.
  void end();

 protected:
  // Closes what the record opened: recordings completed, devices closed,
  // shared state released. No Node-API here (see above).
  virtual void finish() {}

 private:
  std::shared_ptr<SettleLine> line_ = std::make_shared<SettleLine>();
  std::once_flag finished_;
};

namespace detail {
void installRecord(napi_env env, std::shared_ptr<EnvironmentRecord> record);
EnvironmentRecord* findRecord(napi_env env);
}  // namespace detail

// JavaScript thread, first thing in a module's Init: makes env's record,
// keeps it as the environment's instance data and adds its clean-up hook.
// Throws Napi::Error when Node-API refuses either.
template <class Record, class... Args>
Record& installEnvironmentRecord(Napi::Env env, Args&&... args) {
  auto record = std::make_shared<Record>(std::forward<Args>(args)...);
  Record& result = *record;
  detail::installRecord(env, std::move(record));
  return result;
}

// JavaScript thread: env's record, or nullptr when the addon was not
// initialised in env. Each addon keeps one record type.
template <class Record>
Record* findEnvironmentRecord(napi_env env) {
  return static_cast<Record*>(detail::findRecord(env));
}

// Whether a promise may be settled in env now: not once `ended` is set, and
// only while the environment can still run JavaScript. A stopping worker
// thread hands over finished work before it runs its clean-up hooks, with
// JavaScript already switched off; Node-API then refuses every call that
// could run JavaScript, and this test with it.
bool environmentCanSettle(napi_env env, const std::atomic<bool>& ended);

// A process-wide object that every environment of the addon uses (a worker
// pool, a framework's message loop): made for the first environment that
// asks, kept while any environment holds it, torn down when the last one lets
// go. Each environment's record holds the pointer acquire() returned and
// drops it in finish(); the object's destructor runs on the thread that drops
// the last reference.
template <class T>
class SharedAcrossEnvironments {
 public:
  // Any thread. `make` runs under the lock, only when no environment holds
  // the object.
  template <class Make>
  std::shared_ptr<T> acquire(Make make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto existing = current_.lock()) return existing;
    std::shared_ptr<T> made = make();
    current_ = made;
    return made;
  }
  // Any thread: the object while some environment holds it, else nullptr.
  std::shared_ptr<T> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> current_;
};

}  // namespace mixloom
