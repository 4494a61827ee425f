// Opening, listing, releasing and reporting on track readers of the
// signed-in, guest and offline tables.
#include "Members.h"
#include "ArgumentGuards.h"
#include "TrackWorkers.h"

namespace DudovoziClient {

namespace {

// Picks the reader table and also steers the client check, the logging and the failure capture of
// the workers below.
enum class Table { SignedIn, Guest, Offline };

// The reference points at a manager reached through the context, so nothing here owns it. SignedIn
// takes the default branch, which leaves no path without a return.
ReaderTable& tableOf(BaseContext* context, Table table) {
  switch (table) {
    case Table::Guest:
      return *context->getGuestTrackManager();
    case Table::Offline:
      return *context->getOfflineTrackManager();
    default:
      return *context->getTrackManager();
  }
}

// Adds a track to one of the three tables and resolves with its byte counts, id and status.
// Execute copies plain numbers out of the report, and OnOKSafe builds the JavaScript object from
// them.
class OpenReaderWorker : public TrackWorker {
 public:
  OpenReaderWorker(Napi::Env env, BaseContext* context, long long id, Table table)
      : TrackWorker(env, context, id), table(table) {}

 protected:
  void Execute() override {
    logId("Execute", "Execute called");
    // Only Guest counts as a guest call, so opening an offline file needs a signed-in user just as
    // the online table does.
    withClient(table == Table::Guest, [this] { open(); });
  }

  void OnOKSafe() override {
    logId("OnOK", "OnOK called");
    Napi::Env env = Env();
    Napi::Object result = Napi::Object::New(env);
    result.Set("totalBytes", Napi::Number::New(env, totalBytes));
    result.Set("downloadedBytes", Napi::Number::New(env, downloadedBytes));
    result.Set("trackId", Napi::Number::New(env, static_cast<double>(trackId)));
    result.Set("status", Napi::Number::New(env, status));
    logId("OnOK", "Resolving promise");
    deferred.Resolve(result);
  }

  void OnErrorSafe(const Napi::Error& error) override {
    logId("OnError", "Rejecting promise");
    // Rejects with the JavaScript Error object itself, not just its message.
    deferred.Reject(error.Value());
  }

 private:
  void open() {
    logId("Execute", "Calling addTrack");
    const auto started = std::chrono::steady_clock::now();
    const TrackReport report = tableOf(context, table).addTrack(trackId);
    // Offline opens write neither line. Both are logged after addTrack has returned, so no further
    // wait follows them.
    if (table != Table::Offline) {
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logId("Execute", "addTrack took " + std::to_string(took.count()) + "ms");
      logId("Execute", "Waiting for track to be initialized");
    }
    // A report for another id means that this track was not set up, and none of its numbers may be
    // passed on.
    if (report.trackId != trackId) {
      std::runtime_error failure("Track initialization failed");
      // Offline and signed-in failures are captured, guest ones are only thrown.
      if (table != Table::Guest) SentryManager::captureException(failure, __FILE__, __LINE__);
      throw failure;
    }
    // The report is local to this method, so what OnOKSafe needs later is copied into fields.
    totalBytes = report.totalBytes;
    downloadedBytes = report.downloadedBytes;
    // A failed load is not an error here: the promise still resolves and the caller reads the
    // outcome from `status`, with -1 standing for a report that has none. The audio members reject
    // in the same case.
    status = report.status ? static_cast<int32_t>(*report.status) : -1;
    logId("Execute", "Done execute");
  }

  Table table;
  int32_t status = -1;
  int64_t totalBytes = 0;
  int64_t downloadedBytes = 0;
};

// Logs once before the arguments are checked, so that a refused call leaves a trace too, and again
// once the id is known.
Napi::Value openReader(const Napi::CallbackInfo& info, const char* name, Table table) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, name, name);
  if (!numbersOnly(info, 1)) mixloom::refuseArguments(info, "Wrong arguments");
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  context->getLogger()->Log(INFO, std::string(name) + "(" + std::to_string(id) + ")", std::string(name) + " called");
  auto* worker = new OpenReaderWorker(info.Env(), context, id, table);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

// A worker that runs one step and resolves `true`.
template <typename F>
class TrueWorker : public TrackWorker {
 public:
  // The step gets the worker as its argument, so the lambda does not need to capture it. Such a
  // lambda takes `auto&`, because the worker's type depends on the lambda's own type and cannot be
  // written inside it.
  TrueWorker(Napi::Env env, BaseContext* context, long long id, F step, bool logs)
      : TrackWorker(env, context, id), step(std::move(step)), logs(logs) {}

 protected:
  void Execute() override {
    // A step that simply returns early counts as success; only fail or an exception leads to a
    // rejection.
    reported([this] { step(*this); });
  }
  void OnOKSafe() override {
    if (logs) {
      logPlain("OnOK", "OnOK called");
      logPlain("OnOK", "Resolving promise");
    }
    deferred.Resolve(Napi::Boolean::New(Env(), true));
  }
  void OnErrorSafe(const Napi::Error& error) override {
    if (logs) logPlain("OnError", "Rejecting promise");
    deferred.Reject(error.Value());
  }

 public:
  // The step is not a member of this class, so it reaches SetError, the logger and the context
  // through these public wrappers.
  void fail(const std::string& text) { SetError(text); }
  void line(const std::string& message) {
    if (logs) logPlain("Execute", message);
  }
  BaseContext* owner() { return context; }

 private:
  F step;
  bool logs;
};

// Deduces F from the argument, since the type of a lambda has no name that a caller could write in
// TrueWorker<F>.
template <typename F>
Napi::Value queueTrue(const Napi::CallbackInfo& info, BaseContext* context, long long id, F step, bool logs) {
  auto* worker = new TrueWorker<F>(info.Env(), context, id, std::move(step), logs);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

// A table failure in a synchronous member becomes a JavaScript Error.
template <typename F>
auto guardTable(Napi::Env env, F work) {
  // By default node-addon-api turns only its own Error into a JavaScript exception; another C++
  // exception leaving the callback would not reach the caller as one.
  try {
    return work();
  } catch (const std::exception& failure) {
    throw Napi::Error::New(env, failure.what());
  }
}

// Checks and converts the arguments on the JavaScript thread, then leaves the table call to a
// worker. It logs nothing itself and turns the worker's own lines off.
Napi::Value reportPosition(const Napi::CallbackInfo& info, Table table) {
  BaseContext* context = BaseContext::getInstance(info);
  if (!numbersOnly(info, 2)) mixloom::refuseArguments(info, "Wrong arguments");
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  const int32_t position = mixloom::int32Argument(info.Env(), info[1], "A number was expected");
  return queueTrue(
      info, context, id,
      [table, id, position](auto& worker) {
        // Without a valid client the position is dropped quietly and the promise still resolves
        // true.
        if (!worker.owner()->isClientValid(table == Table::SignedIn)) return;
        tableOf(worker.owner(), table).reportPosition(id, position);
      },
      false);
}

}  // namespace

Napi::Value GetTrackReader(const Napi::CallbackInfo& info) {
  return openReader(info, "GetTrackReader", Table::SignedIn);
}

Napi::Value GetGuestTrackReader(const Napi::CallbackInfo& info) {
  return openReader(info, "GetGuestTrackReader", Table::Guest);
}

Napi::Value AddOfflineFile(const Napi::CallbackInfo& info) {
  return openReader(info, "AddOfflineFile", Table::Offline);
}

// Synchronous: the reader is released on the JavaScript thread before the call returns. The result
// is true unless the table throws.
Napi::Value ReleaseTrackReader(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "ReleaseTrackReader", "ReleaseTrackReader");
  if (!numbersOnly(info, 1)) mixloom::refuseArguments(info, "Wrong arguments");
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  context->getLogger()->Log(INFO, "ReleaseTrackReader(" + std::to_string(id) + ")", "ReleaseTrackReader called");
  // guardTable runs the lambda before it returns, so capturing locals by reference holds. The 0 is
  // only a filler result.
  guardTable(info.Env(), [&] {
    context->getTrackManager()->releaseTrackReader(id);
    return 0;
  });
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value ReleaseGuestTrackReader(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "ReleaseGuestTrackReader", "ReleaseGuestTrackReader");
  if (!numbersOnly(info, 1)) mixloom::refuseArguments(info, "Wrong arguments");
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  guardTable(info.Env(), [&] {
    context->getGuestTrackManager()->releaseTrackReader(id);
    return 0;
  });
  return Napi::Boolean::New(info.Env(), true);
}

// Asks the signed-in table alone; tracks opened through the guest or offline table are not looked
// up.
Napi::Value GetCurrentTrackReaders(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "GetCurrentTrackReaders", "GetCurrentTrackReaders");
  const std::vector<long long> ids =
      guardTable(info.Env(), [&] { return context->getTrackManager()->getAllOpenTrackIds(); });
  Napi::Array result = Napi::Array::New(info.Env(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Ids travel as doubles and stay exact up to 2^53.
    result.Set(static_cast<uint32_t>(i), Napi::Number::New(info.Env(), static_cast<double>(ids[i])));
  }
  return result;
}

Napi::Value ReleaseAllTrackReaders(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "ReleaseAllTrackReaders called", "ReleaseAllTrackReaders called");
  // The worker's constructor wants a track id, but this step concerns no single track, so it gets
  // 0 and never reads it.
  return queueTrue(
      info, context, 0,
      [](auto& worker) {
        worker.line("Execute called");
        if (!worker.owner()->isClientValid(true)) {
          // Rejects the promise, whereas RemoveOfflineFile and the position reports resolve true
          // when the client is not valid.
          worker.fail(kNotLoggedIn);
          return;
        }
        // Empties the signed-in table, then the offline one; guest readers stay open.
        worker.owner()->getTrackManager()->clearTracks(true);
        worker.owner()->getOfflineTrackManager()->clearTracks(true);
        worker.line("Done execute");
      },
      true);
}

Napi::Value RemoveOfflineFile(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "RemoveOfflineFile", "RemoveOfflineFile");
  if (!numbersOnly(info, 1)) {
    // Captured before the refusal, since this is the one member here that also reports its bad
    // arguments.
    SentryManager::captureException(std::runtime_error("Invalid arguments in RemoveOfflineFile"), __FILE__, __LINE__);
    mixloom::refuseArguments(info, "Invalid arguments");
  }
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  context->getLogger()->Log(INFO, "RemoveOfflineFile", "GetArgument[0] = " + std::to_string(id));
  return queueTrue(
      info, context, id,
      [id](auto& worker) {
        BaseContext* owner = worker.owner();
        // Leaves without an error, so the caller sees true even though nothing was removed.
        if (!owner->isClientValid(true)) return;
        // The reader goes first, so that the client is not asked to remove the file while the
        // table still holds a reader for it.
        owner->getOfflineTrackManager()->releaseTrackReader(id);
        // The shared pointer keeps the client alive for the call. It is tested again because the
        // earlier check does not guarantee that a client is still there.
        std::shared_ptr<dudovozi::client> client = owner->getClientManager()->getClient();
        if (client) client->removeOfflineFile(id);
      },
      false);
}

Napi::Value ReportPosition(const Napi::CallbackInfo& info) { return reportPosition(info, Table::SignedIn); }

Napi::Value GuestReportPosition(const Napi::CallbackInfo& info) { return reportPosition(info, Table::Guest); }

}  // namespace DudovoziClient
