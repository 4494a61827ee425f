// init, login, logout and removeCachedLoginFiles of both client objects.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <condition_variable>
#include <optional>

#include "ArgumentGuards.h"
#include "AsyncWorkers.h"
#include "Members.h"
#include "SentryManager.h"
#include "dudovozi/offline_storage.h"

namespace DudovoziClient {

namespace {

void logInfo(BaseContext* context, const std::string& caller, const std::string& message) {
  context->getLogger()->Log(INFO, caller, message);
}

// The refusals of init and removeCachedLoginFiles reach the crash reporter
// before they are thrown.
void reportRefusal(const Napi::CallbackInfo&, const std::string& message) {
  // The refusal is wrapped in an exception because the reporter takes one. The recorded file and
  // line are those of this helper, so the message has to tell the refusals apart.
  SentryManager::captureException(std::runtime_error(message), __FILE__, __LINE__);
}

// Everything of the client is kept under the data folder, so one that is
// missing, is no folder or cannot be written is refused here with its reason,
// rather than found out by a sign-in that fails naming nothing.
void checkDataFolder(const std::string& folder) {
  struct stat status {};
  int problem = 0;
  // errno is saved right after the failing call, before another library call can overwrite it.
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(folder.c_str(), &status) != 0) {
    problem = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    // stat succeeded here and set no error, so the reason is supplied by hand; a path to a regular
    // file is then refused as not a directory. Creating files in a folder takes both write and
    // search permission, hence the two flags in the next test.
    problem = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    problem = errno;
  }
  // For a missing /data the message reads: Data folder cannot be used: "/data": No such file or
  // directory.
  if (problem != 0) {
    throw std::runtime_error("Data folder cannot be used: \"" + folder + "\": " + std::strerror(problem));
  }
}

// Does the file system checks and the client set-up away from the JavaScript thread. It holds its
// own copies of the strings, as the call's values are gone by then.
class InitAsyncWorker : public ContextWorker {
 public:
  InitAsyncWorker(Napi::Env env, BaseContext* context, std::string uri, std::string folder, bool staging)
      : ContextWorker(env, context), redirectUri(std::move(uri)), dataFolder(std::move(folder)), stagingAPI(staging) {}

 protected:
  void Execute() override {
    reported([&] {
      // The check comes first, so an unusable folder throws before the client manager is touched.
      checkDataFolder(dataFolder);
      context->getClientManager()->initialize(stagingAPI, dataFolder, redirectUri);
    });
  }
  void OnOKSafe() override {
    log("OnOK", "OnOK");
    deferred.Resolve(Napi::Boolean::New(Env(), true));
  }

 private:
  std::string redirectUri;
  std::string dataFolder;
  bool stagingAPI;
};

// Turns the SDK's event-driven login into one promise: it installs a handler, starts the login,
// and sleeps until loginCallback records an event or the time runs out.
class LoginWorker : public ContextWorker {
 public:
  LoginWorker(Napi::Env env, BaseContext* context, std::optional<std::string> authorizationCode)
      : ContextWorker(env, context), code(std::move(authorizationCode)) {}

 protected:
  void Execute() override {
    // Held for the whole login, including the wait of up to 20 seconds. LogoutWorker takes the
    // same mutex, so a logout queued meanwhile starts only after this login has ended.
    std::lock_guard<std::mutex> serial(client_mtx);
    // Passed by reference so that the value survives when run throws, for instance on a timeout.
    // The handler captures this worker and must be removed before the worker is freed; if run
    // never installed one, nothing is cleared.
    bool installed = false;
    reported([&] { run(installed); });
    if (installed) clearCallbackHandler();
  }

  // A login that did not succeed but ended with an event still resolves, with success false. The
  // script has to look at the fields: message and loginUrl are present only when they have text.
  void OnOKSafe() override {
    log("OnOK", "OnOK");
    Napi::Env env = Env();
    Napi::Object result = Napi::Object::New(env);
    result.Set("success", Napi::Boolean::New(env, success));
    result.Set("status", Napi::Number::New(env, status));
    result.Set("state", Napi::Number::New(env, state));
    if (!message.empty()) result.Set("message", Napi::String::New(env, message));
    if (!loginUrl.empty()) result.Set("loginUrl", Napi::String::New(env, loginUrl));
    deferred.Resolve(result);
  }

 private:
  void run(bool& installed) {
    // The shared_ptr keeps the client alive through the wait, even if the manager lets go of it
    // meanwhile.
    std::shared_ptr<dudovozi::client> client = context->getClientManager()->getClient();
    if (!client) throw std::runtime_error("Client is not initialized");
    const dudovozi::userState before = client->getState();
    // Any state but SignedOut counts as signed in already: no handler, no wait, and status stays
    // 0.
    if (before != dudovozi::SignedOut) {
      success = true;
      state = before;
    } else {
      // Installed before login is called, because the SDK may deliver the event while login is
      // still running.
      setCallbackHandler([this](BaseContext* from, dudovozi::partnerEvent event, const char* text) {
        loginCallback(from, event, text);
      });
      installed = true;
      // A code that was given but is empty still takes this branch; only an absent one starts the
      // login without a code.
      if (code) {
        client->login(code->c_str());
      } else {
        client->login();
      }
      {
        std::unique_lock<std::mutex> hold(mutex);
        // The wait releases the mutex so that loginCallback can take it. The flag is tested before
        // sleeping, so an event that arrived inside login is not missed, and a spurious wake-up
        // does not end the wait.
        if (!condition.wait_for(hold, std::chrono::seconds(20), [this] { return callbackReceived; })) {
          throw std::runtime_error("Timeout occurred while waiting for login callback");
        }
      }
      state = client->getState();
      // Only a user who is loaded counts: an event that ended the wait while
      // the client was still updating is no sign-in.
      success = state == dudovozi::Online || state == dudovozi::Offline;
      std::string text;
      int32_t event;
      {
        // Further events may still arrive until the handler is cleared, so the pair is copied
        // under the lock. The reporter is then called without holding it, and an SDK thread is not
        // kept waiting.
        std::lock_guard<std::mutex> hold(mutex);
        text = message;
        event = status;
      }
      if (event == dudovozi::LoginError) SentryManager::logMessage("Login error: " + text, __FILE__, __LINE__);
      if (event == dudovozi::StopPlayback) {
        SentryManager::logMessage("Login stop playback: " + text, __FILE__, __LINE__);
      }
    }
    // Reached for a user who was already signed in and after any event, even an unsuccessful one.
    // A timeout or a missing client throws past it.
    context->getTrackManager()->updateMaxTracks();
    context->getOfflineTrackManager()->updateMaxTracks();
  }

  // SDK thread (or this worker's, inside login). Events of the other
  // service's client do not end this login's wait.
  void loginCallback(BaseContext* from, dudovozi::partnerEvent event, const char* text) {
    if (from != context) return;
    log("loginCallback", "Login callback - event: " + std::to_string(event));
    std::lock_guard<std::mutex> hold(mutex);
    if (text != nullptr) {
      log("loginCallback", std::string("Login callback - message: ") + text);
      // Text that comes with LoginRequired is the address to open; text of other events is the
      // message. Null or empty text leaves both fields as they were, while the event number below
      // is recorded regardless.
      if (event == dudovozi::LoginRequired && *text != '\0') {
        loginUrl = text;
        log("loginCallback", "Login URL set: " + loginUrl);
      } else if (*text != '\0') {
        message = text;
      }
    }
    // The flag is set under the mutex and before the notification, so the waiting thread wakes to
    // a complete status and text.
    status = event;
    callbackReceived = true;
    condition.notify_one();
  }

  // Empty when the script called login without an argument.
  std::optional<std::string> code;
  std::string loginUrl;
  std::string message;
  int32_t status = 0;
  int32_t state = 0;
  bool success = false;
  // Guards what loginCallback writes: loginUrl, message, status and callbackReceived. The fields
  // state and success are written by the worker thread alone.
  std::mutex mutex;
  std::condition_variable condition;
  bool callbackReceived = false;
};

// Shares client_mtx with LoginWorker, so the two never work on the client at the same time.
class LogoutWorker : public ContextWorker {
 public:
  LogoutWorker(Napi::Env env, BaseContext* context) : ContextWorker(env, context, "OnError with message: ") {}

 protected:
  void Execute() override {
    std::lock_guard<std::mutex> serial(client_mtx);
    reported([&] {
      std::shared_ptr<dudovozi::client> client = context->getClientManager()->getClient();
      // Checked before anything is cleared, so without a client the track managers are left alone.
      if (!client) throw std::runtime_error("Client is not initialized");
      // Both track managers are emptied before logout is called, while the client still has its
      // user.
      context->getTrackManager()->clearTracks(true);
      context->getOfflineTrackManager()->clearTracks(true);
      client->logout();
    });
  }
  void OnOKSafe() override {
    log("OnOK", "OnOK");
    deferred.Resolve(Napi::Boolean::New(Env(), true));
  }
};

}  // namespace

Napi::Value Init(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  logInfo(context, "Init", "Init");
  Napi::Env env = info.Env();
  // The code after each refusal relies on refuseArguments throwing; if it returned, the call would
  // go on with arguments it had just rejected.
  if (info.Length() != 2 && info.Length() != 3) {
    mixloom::refuseArguments(info, "Invalid number of arguments", reportRefusal);
  }
  const std::string redirectUri = info[0].As<Napi::String>().Utf8Value();
  const std::string dataFolder = info[1].As<Napi::String>().Utf8Value();
  bool staging = false;
  if (info.Length() == 3) {
    if (!info[2].IsBoolean()) mixloom::refuseArguments(info, "Expected boolean for stagingAPI", reportRefusal);
    staging = info[2].As<Napi::Boolean>().Value();
  }
  logInfo(context, "Init", "GetArgument[0] = " + redirectUri);
  logInfo(context, "Init", "GetArgument[1] = " + dataFolder);
  logInfo(context, "Init", std::string("GetArgument[2] = ") + (staging ? "1" : "0"));
  auto* worker = new InitAsyncWorker(env, context, redirectUri, dataFolder, staging);
  // The promise is fetched before the worker is queued. From then on the worker belongs to the
  // queue, which frees it after completion, so the pointer is not used again.
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

Napi::Value Login(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  logInfo(context, "Login", "Login");
  Napi::Env env = info.Env();
  if (info.Length() >= 2) mixloom::refuseArguments(info, "Too many arguments");
  std::optional<std::string> code;
  // The length counts what was passed, so login(undefined) goes through the string check and is
  // not treated as a call without a code.
  if (info.Length() == 1) {
    code = mixloom::stringArgument(env, info[0], "Expected a string argument for 'code'");
    // The code is a credential, so a placeholder is logged in its place.
    logInfo(context, "Login", "GetArgument[0] = ***");
  }
  auto* worker = new LoginWorker(env, context, std::move(code));
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

Napi::Value Logout(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  logInfo(context, "Logout", "Logout");
  auto* worker = new LogoutWorker(info.Env(), context);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

// Works directly on the JavaScript thread and returns a plain object, not a promise. An expected
// failure comes back as success false with a message, while exceptions are thrown to the script.
Napi::Value RemoveCachedLoginFiles(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  logInfo(context, "RemoveCachedLoginFiles", "RemoveCachedLoginFiles");
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    mixloom::refuseArguments(info, "String expected for folder path", reportRefusal);
  }
  const std::string folder = info[0].As<Napi::String>().Utf8Value();
  Napi::Object result = Napi::Object::New(env);
  try {
    std::string error;
    bool removed = false;
    if (context->isClientValid(true)) {
      removed = dudovozi::removeCachedLoginFiles(folder, error);
    } else {
      // Once signed out, the host may remove what the user who signed out
      // last left in this client's data folder; nothing else is reached.
      std::shared_ptr<dudovozi::client> sdk = context->getClientManager()->getClient();
      // With no client, or with a folder that does not match a signed-out user, the call ends here
      // before any file is removed.
      if (!sdk || !sdk->hasSignedOutUser(folder)) {
        result.Set("success", Napi::Boolean::New(env, false));
        result.Set("message", Napi::String::New(env, "Client not initialized"));
        return result;
      }
      // The && stops at the first failure: the user's data is removed only once the login files
      // are gone, and error then holds the reason of the step that failed.
      removed = dudovozi::removeCachedLoginFiles(folder, error) && sdk->removeSignedOutUserData(error);
    }
    result.Set("success", Napi::Boolean::New(env, removed));
    if (!removed) result.Set("message", Napi::String::New(env, error));
    return result;
  } catch (const Napi::Error&) {
    // This handler must come first, because Napi::Error is itself a std::exception. The error is
    // passed on unchanged, neither reported nor wrapped again.
    throw;
  } catch (const std::exception& failure) {
    SentryManager::captureException(failure, __FILE__, __LINE__);
    throw Napi::Error::New(env, failure.what());
  } catch (...) {
    // Something thrown that is no std::exception carries no text to read, so fixed messages stand
    // in for it.
    SentryManager::captureException(std::runtime_error("Unknown error in RemoveCachedLoginFiles"), __FILE__,
                                    __LINE__);
    throw Napi::Error::New(env, "Unknown error occurred");
  }
}

}  // namespace DudovoziClient
