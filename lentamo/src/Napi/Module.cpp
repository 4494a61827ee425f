// Registration of lentamo.node: requests are copied out of JavaScript and
// queued to their instance's worker at once; results come back later through
// the callback the environment handed to its first initialize.
#include <napi.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ArgumentGuards.h"
#include "AddonFileLogger.h"
#include "LogConsole.h"
#include "NapiExports.h"
#include "RecordConversion.h"
#include "SafeAsyncWorker.h"
#include "StretchEnvironment.h"
#include "StretchRecords.h"
#include "StretchWorkerPool.h"

namespace {

// Made for the first environment that loads the addon, kept while any
// environment that loaded it lives.
mixloom::SharedAcrossEnvironments<StretchState>& getStretchState() {
  static mixloom::SharedAcrossEnvironments<StretchState> state;
  return state;
}
std::mutex& getDisposeMutex() {
  static std::mutex mutex;
  return mutex;
}
bool& getIsDisposing() {
  static bool disposing = false;
  return disposing;
}
int32_t& getTerminationSleepMs() {
  static int32_t ms = 250;
  return ms;
}
int32_t& getCallbackReleaseSleepMs() {
  static int32_t ms = 500;
  return ms;
}

const char* const kShuttingDown = "System is shutting down, no new tasks accepted.";
const char* const kNoCallback = "No reply callback in this environment; call initialize first.";
const char* const kUnknownTermination = "Unknown error during termination.";
const char* const kBadSampleRate = "sampleRate must lie between 1 and 768000 frames per second";
// Far above any audio rate, and low enough that no engine sizes its windows
// into the gigabytes from it.
constexpr int32_t kMaxSampleRate = 768000;

StretchEnvironment& environment(Napi::Env env) {
  StretchEnvironment* record = mixloom::findEnvironmentRecord<StretchEnvironment>(env);
  if (record == nullptr) throw Napi::Error::New(env, "The addon was not initialised in this environment");
  return *record;
}

Napi::Value resolved(Napi::Env env, Napi::Value value) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(value);
  return deferred.Promise();
}
Napi::Value rejected(Napi::Env env, const std::string& message) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::String::New(env, message));
  return deferred.Promise();
}

bool disposing() {
  std::lock_guard<std::mutex> lock(getDisposeMutex());
  return getIsDisposing();
}
void setDisposing(bool value) {
  std::lock_guard<std::mutex> lock(getDisposeMutex());
  getIsDisposing() = value;
}

// Reply thread: each reply goes to the environment that sent its request.
void replyCallback(EventDataOut reply, const OriginRef& origin) {
  if (g_isShuttingDown || origin == nullptr) return;
  fitChannelsToLength(reply);
  static_cast<ReplyRoute&>(*origin).send(std::make_unique<EventDataOut>(std::move(reply)));
}

// initializeMessage and processRequest: the record is queued with the
// sending environment's reply function. A pool without one for this
// environment could never answer, so the call is refused rather than
// reported done.
Napi::Value queueRequest(const Napi::CallbackInfo& info,
                         EventDataIn (*read)(Napi::Env, const Napi::Value&, const Napi::Value&)) {
  Napi::Env env = info.Env();
  mixloom::checkArgumentCount(info, 2, mixloom::CountRule::Exactly);
  if (disposing()) return rejected(env, kShuttingDown);
  EventDataIn record;
  try {
    record = read(env, info[0], info[1]);
  } catch (const RequestRefused& refused) {
    return rejected(env, refused.what());
  }
  // A rate of 0 or below leaves an engine that cannot be built: refused
  // here, where the host still hears about it.
  if (record.sampleRate <= 0 || record.sampleRate > kMaxSampleRate) return rejected(env, kBadSampleRate);
  StretchEnvironment& sender = environment(env);
  if (std::shared_ptr<StretchWorkerPool> pool = sender.state().pool()) {
    std::shared_ptr<ReplyRoute> route = sender.route();
    if (route == nullptr) return rejected(env, kNoCallback);
    pool->addEvent(record.instanceId, record, route);
  }
  return resolved(env, Napi::Boolean::New(env, true));
}

Napi::Value InitializeLog(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 5 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsNumber() ||
      !info[3].IsBoolean() || !info[4].IsBoolean()) {
    mixloom::refuseArguments(info, "String, number, number, boolean, boolean arguments expected");
  }
  // Widened with its sign: -1 keeps every line.
  const auto maxLines = static_cast<uint64_t>(mixloom::wholeNumberArgument(
      env, info[2], {"linesKept", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}));
  const auto level = static_cast<LogLevel>(mixloom::wholeNumberArgument(
      env, info[1], {"level", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}));
  try {
    Logger::getInstance().Initialize(info[0].As<Napi::String>().Utf8Value(), level, maxLines,
                                     info[3].As<Napi::Boolean>(), info[4].As<Napi::Boolean>());
  } catch (const std::exception& error) {
    throw Napi::Error::New(env, error.what());
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value InitializeMessage(const Napi::CallbackInfo& info) { return queueRequest(info, readInitializeMessage); }

Napi::Value ProcessRequest(const Napi::CallbackInfo& info) { return queueRequest(info, readStretchRequest); }

Napi::Value Initialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  mixloom::checkArgumentCount(info, 4, mixloom::CountRule::Exactly);
  const int32_t instanceId = instanceIdArgument(env, info[1]);
  const StretchHandlerType type =
      stretchHandlerTypeFromName(mixloom::stringArgument(env, info[2], "A string was expected"));
  StretchEnvironment& record = environment(env);
  StretchState& state = record.state();
  // While the pool lives, an environment keeps the callback of its first
  // initialize; a new pool, or an environment new to it, takes this one.
  if (state.pool() == nullptr || record.route() == nullptr) {
    if (!info[3].IsFunction()) mixloom::refuseArguments(info, "The callback must be a function");
    std::shared_ptr<ReplyRoute> route = ReplyRoute::open(env, info[3].As<Napi::Function>());
    record.setRoute(route);
    state.addRoute(std::move(route));
  }
  bool made = false;
  std::shared_ptr<StretchWorkerPool> pool = state.poolMadeIfNone(replyCallback, made);
  if (made) g_isShuttingDown = false;
  pool->initialize(instanceId, type);
  record.noteInstance(instanceId);
  mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output,
                                     "RubberBandStretcher instanceId: " + std::to_string(instanceId));
  std::fflush(stdout);
  return resolved(env, Napi::Boolean::New(env, true));
}

// Works off the instance's queue and stops its thread on the host's worker
// pool, so the JavaScript thread goes on meanwhile; resolves once the thread
// has stopped.
class TerminateWorker final : public mixloom::SafeAsyncWorker {
 public:
  TerminateWorker(Napi::Env env, std::unique_ptr<StretchWorkerThread> worker)
      : SafeAsyncWorker(env, "LentamoTerminate"),
        deferred(Napi::Promise::Deferred::New(env)),
        worker(std::move(worker)) {}

  Napi::Promise promise() const { return deferred.Promise(); }

 protected:
  void Execute() override {
    runGuarded([this] { StretchWorkerPool::finish(std::move(worker)); }, kUnknownTermination);
  }
  void OnOKSafe() override { deferred.Resolve(Env().Undefined()); }
  void OnErrorSafe(const Napi::Error& error) override {
    deferred.Reject(Napi::String::New(Env(), error.Message()));
  }
  const char* unknownFailureText() const override { return kUnknownTermination; }

 private:
  Napi::Promise::Deferred deferred;
  std::unique_ptr<StretchWorkerThread> worker;
};

Napi::Value Terminate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  mixloom::checkArgumentCount(info, 1, mixloom::CountRule::Exactly);
  const int32_t instanceId = instanceIdArgument(env, info[0]);
  StretchEnvironment& record = environment(env);
  std::shared_ptr<StretchWorkerPool> pool = record.state().pool();
  if (pool == nullptr) return rejected(env, "workerPool is null.");
  std::unique_ptr<StretchWorkerThread> worker;
  try {
    worker = pool->detach(instanceId);
  } catch (const std::exception& error) {
    return rejected(env, error.what());
  } catch (...) {
    return rejected(env, kUnknownTermination);
  }
  if (worker == nullptr) return resolved(env, env.Undefined());
  auto* work = new TerminateWorker(env, std::move(worker));
  Napi::Promise promise = work->promise();
  work->Queue();
  return promise;
}

void sleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// dispose ends what the calling environment uses. While other environments
// still receive replies from the pool, that is this environment's own
// instances and reply function, and the pool stays theirs; otherwise it is
// the whole pool. Either way in the same steps and with the same waits.
Napi::Value Dispose(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto deferred = Napi::Promise::Deferred::New(env);
  StretchEnvironment& record = environment(env);
  StretchState& state = record.state();
  std::shared_ptr<ReplyRoute> mine = record.route();
  const bool shared = state.othersReceiving(mine.get());
  // Nothing of its own to end: the others' pool is left alone.
  if (shared && mine == nullptr) {
    deferred.Resolve(Napi::Boolean::New(env, true));
    return deferred.Promise();
  }
  if (!shared) {
    std::lock_guard<std::mutex> lock(getDisposeMutex());
    if (getIsDisposing()) {
      deferred.Resolve(Napi::Boolean::New(env, true));
      return deferred.Promise();
    }
    getIsDisposing() = true;
  }
  if (!shared) g_isShuttingDown = true;
  try {
    if (std::shared_ptr<StretchWorkerPool> pool = state.pool()) {
      if (shared) {
        record.endInstances();
      } else {
        pool->shutdown();
      }
      sleepMs(2 * getTerminationSleepMs());
    }
    if (mine && mine->release(env)) sleepMs(3 * getCallbackReleaseSleepMs());
  } catch (const std::exception& error) {
    if (!shared) setDisposing(false);
    deferred.Reject(Napi::String::New(env, error.what()));
    return deferred.Promise();
  } catch (...) {
    if (!shared) setDisposing(false);
    deferred.Reject(Napi::String::New(env, "Unknown error during dispose"));
    return deferred.Promise();
  }
  state.dropRoute(mine.get());
  record.setRoute(nullptr);
  if (!shared) {
    state.takePool();
    setDisposing(false);
  }
  deferred.Resolve(Napi::Boolean::New(env, true));
  return deferred.Promise();
}

Napi::Value SetSleepDurations(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsNumber()) {
    mixloom::refuseArguments(info, "Two number arguments expected");
  }
  // Slept up to three times over: the bound keeps that within an int32.
  const mixloom::WholeNumberRule rule{"sleep duration", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max() / 3};
  const auto termination = static_cast<int32_t>(mixloom::wholeNumberArgument(env, info[0], rule));
  const auto release = static_cast<int32_t>(mixloom::wholeNumberArgument(env, info[1], rule));
  getTerminationSleepMs() = termination;
  getCallbackReleaseSleepMs() = release;
  return Napi::Boolean::New(env, true);
}

const mixloom::NapiExport kExports[] = {
    {"initializeLog", InitializeLog},   {"processRequest", ProcessRequest}, {"initializeMessage", InitializeMessage},
    {"initialize", Initialize},         {"terminate", Terminate},           {"dispose", Dispose},
    {"setSleepDurations", SetSleepDurations},
};

Napi::Object Addon(Napi::Env env, Napi::Object exports) {
  // The record's clean-up hook ends this environment's share: its reply
  // function, its instances, and with the last environment the pool.
  mixloom::installEnvironmentRecord<StretchEnvironment>(
      env, getStretchState().acquire([] { return std::make_shared<StretchState>(); }));
  return mixloom::setExports(env, exports, kExports);
}

}  // namespace

MIXLOOM_REGISTER_ADDON(Addon)
