#pragma once
// Promise workers: each call runs its Execute on a thread of its own (the
// SDK's calls block for up to its HTTP time-outs, which must not hold the
// host's few pool threads) and is settled on the JavaScript thread through a
// thread-safe function, so the JavaScript thread never waits for the SDK.

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseContext.h"
#include "Environment.h"
#include "QueryCallbacks.h"
#include "SafeAsyncWorker.h"
#include "SentryManager.h"

constexpr const char* kNotLoggedIn = "Client is not valid or user is not logged in.";

// A worker settles only while its environment can: one whose environment
// has ended (a worker thread that was terminated or exited) is dropped
// unsettled, since nobody is left to see its promise, and never touches that
// environment again.
class FastAsyncWorker : public mixloom::SafeAsyncWorker {
 public:
  // JavaScript thread, in an environment where the module was initialised.
  explicit FastAsyncWorker(Napi::Env env) : SafeAsyncWorker(env, "FastAsyncWorker", RunOn::OwnThread) {}

 protected:
  // Runs a body of Execute: a standard exception goes to the crash reporter
  // and fails the worker with its text, anything else with "Unknown error".
  template <typename Body>
  void reported(Body body) {
    try {
      body();
    } catch (const std::exception& failure) {
      SentryManager::captureException(failure, __FILE__, __LINE__);
      SetError(failure.what());
    } catch (...) {
      SentryManager::captureException(std::runtime_error("Unknown error"), __FILE__, __LINE__);
      SetError("Unknown error");
    }
  }
};

class DudovoziAsyncWorker : public FastAsyncWorker {
 public:
  DudovoziAsyncWorker(const Napi::CallbackInfo& info, const std::string& name);

  void Init();
  Napi::Promise GetPromise();

 protected:
  void Execute() override {}
  void OnOKSafe() override {}
  void OnErrorSafe(const Napi::Error& error) override;
  virtual void ProcessArguments() {}

  void log(LogLevel level, const std::string& caller, const std::string& message);
  void ThrowTypeError(const std::string& text);
  // The number at `index` when it is whole and within [minimum, maximum];
  // else the RangeError naming the argument becomes pending, the call's work
  // never runs, and 0 is returned.
  int64_t ReadWholeNumber(size_t index, int64_t minimum, int64_t maximum);
  bool ArgumentsRefused() const override { return typeErrorRaised; }

  int GetArgument(size_t index, int fallback, bool required = false);
  bool GetArgument(size_t index, bool fallback, bool required = false);
  std::string GetArgument(size_t index, const std::string& fallback, bool required = false);
  long long GetArgument(size_t index, long long fallback, bool required = false);
  std::vector<long long> GetArgument(size_t index, const std::vector<long long>& fallback, bool required = false);

  BaseContext* context;
  std::string requestId;
  const Napi::CallbackInfo* callbackInfo;
  Napi::Promise::Deferred deferred;
  std::string name;

 private:
  bool typeErrorRaised = false;
};

// One SDK query whose answer arrives through dudovozi_query_callback.
class QueryAsyncWorker : public DudovoziAsyncWorker {
 public:
  QueryAsyncWorker(const Napi::CallbackInfo& info, const std::string& name);

  // Longer than anything the SDK takes to report: its HTTP time-out for the
  // request, again for one token refresh and its retry, and a margin.
  static constexpr std::chrono::seconds kReportBound{3 * 600 + 60};

 protected:
  void Execute() override;
  void OnOKSafe() override;
  // Worker thread: starts exactly one SDK query with dudovozi_query_callback
  // and queryUserData(), or fails (throws or sets an error) without one.
  virtual void ExecuteQuery() = 0;
  void* queryUserData();
  // Runs ExecuteQuery, waits for its report and fails the worker unless it
  // is a Success or a page from the SDK's page cache (NotModified, which
  // resolves with that page); `what` names the step in the timing line.
  void runQuery(const std::string& what);
  // Worker thread: the context's client when the check passes (a user who
  // is not signed out, or just a client), held until this worker is gone so
  // that a release cannot destroy it under its query; otherwise null, with
  // the worker failed by `failure`.
  dudovozi::client* checkedClient(bool signedInRequired, const char* failure);
  // The same for a member that needs a signed-in user.
  dudovozi::client* signedInClient() { return checkedClient(true, kNotLoggedIn); }

  std::shared_ptr<QueryCallbackData> data = std::make_shared<QueryCallbackData>();
  std::shared_ptr<dudovozi::client> heldClient;

 private:
  // Frees the SDK's reference when no query took it.
  void dropUnusedHandle();
  QueryCallbackHandle* handle = nullptr;
};

// A query that needs the SDK's guest mode, switched on first when it is off.
// A switch that fails rejects with the SDK's message and sends nothing.
class GuestClientQueryAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void Execute() override;
  dudovozi::GuestClient* guestClient = nullptr;
};

// A worker of one context with its promise: the base of the sign-in and
// client property workers. OnErrorSafe logs `errorLine` with the message and
// rejects with the error.
class ContextWorker : public FastAsyncWorker {
 public:
  ContextWorker(Napi::Env env, BaseContext* context, const char* errorLine = "OnError with error: ");
  Napi::Promise GetPromise() { return deferred.Promise(); }

 protected:
  void OnErrorSafe(const Napi::Error& error) override;
  void log(const std::string& caller, const std::string& message);

  BaseContext* context;
  Napi::Promise::Deferred deferred;

 private:
  const char* errorLine;
};

// Six random lower-case hexadecimal digits.
std::string makeRequestId();

// What switching guest mode on came to: `tookMs` is -1 when it was on
// already; `message` is the SDK's report text (empty when none came).
struct GuestSwitch {
  long long tookMs = -1;
  std::string message;
};
// Worker thread: switches the client's guest mode on when it is off, which
// takes up to 30 s.
GuestSwitch switchGuestModeOn(dudovozi::client& client);

// A guest switch that failed without a word from the SDK.
constexpr const char* kGuestModeOff = "Guest mode could not be enabled";
