/*
 * Keeps what one kind of client needs: an SDK client that can be created, released and created
 * again, three track managers that look it up when they need it, and a thread-safe function that
 * tells JavaScript about state changes. SDK events enter through partnerEvent, go to the installed
 * handler and then to callGlobalStateCallback, which passes on a state that changed. Separate
 * locks guard the handler, the client and the state callback. Users take the client as a
 * shared_ptr, so one in use outlives its release.
 */
#include "BaseContext.h"

#include <stdexcept>

#include "SecretsManager.h"
#include "SentryManager.h"
#include "dudovozi/guest_client.h"

std::mutex client_mtx;

namespace {

// Held for the whole run of the handler, not just while it is looked up. Replacing or clearing the
// handler therefore waits for a running one, and a handler must not do either itself, since this
// mutex is not recursive.
std::mutex handlerMutex;
PartnerEventHandler callback_handler_function;

// `userData` is the BaseContext that ClientManager passed when it created the client. The
// handler's lock is released before the state callback runs, so the two locks are never nested
// here.
void partnerEvent(void* userData, dudovozi::partnerEvent event, const char* message) {
  auto* context = static_cast<BaseContext*>(userData);
  // An SDK thread: nothing may escape into it.
  try {
    {
      std::lock_guard<std::mutex> hold(handlerMutex);
      if (callback_handler_function) callback_handler_function(context, event, message);
    }
    if (context != nullptr) context->callGlobalStateCallback(false);
  } catch (const std::exception& error) {
    SentryManager::captureException(error, __FILE__, __LINE__);
  } catch (...) {
  }
}

// Adapts the SDK client (signed-in or guest side) to what the tables use.
class SignedInTrackClient : public TrackClient {
 public:
  // Shares ownership of the client, so a reader that is still open keeps it alive after
  // ClientManager has let go of it.
  SignedInTrackClient(std::shared_ptr<dudovozi::client> sdk, bool offline) : sdk(std::move(sdk)), offline(offline) {}
  void openReader(dudovozi::loadCallback callback, void* userData, long long trackId) override {
    // Both calls report to the same callback, but the argument order differs: the offline one
    // takes the track id first, the other takes it last.
    if (offline) {
      sdk->addOfflineFile(trackId, callback, userData);
    } else {
      sdk->getTrackReader(callback, userData, trackId);
    }
  }
  void releaseTrackReader(void* reader) override { sdk->releaseTrackReader(reader); }
  int getTrackBytes(void* reader, void* destination, int position, int length, bool* complete) override {
    return sdk->getTrackBytes(reader, destination, position, length, complete);
  }
  void reportPosition(void* reader, int position) override { sdk->reportPosition(reader, position); }

 private:
  std::shared_ptr<dudovozi::client> sdk;
  bool offline;
};

class GuestTrackClient : public TrackClient {
 public:
  explicit GuestTrackClient(std::shared_ptr<dudovozi::client> sdk) : sdk(std::move(sdk)) {}
  void openReader(dudovozi::loadCallback callback, void* userData, long long trackId) override {
    // The guest side is asked for on each call and not stored, so what is held is the client
    // itself.
    sdk->guest().getTrackReader(callback, userData, trackId);
  }
  void releaseTrackReader(void* reader) override { sdk->guest().releaseTrackReader(reader); }
  int getTrackBytes(void* reader, void* destination, int position, int length, bool* complete) override {
    return sdk->guest().getTrackBytes(reader, destination, position, length, complete);
  }
  void reportPosition(void* reader, int position) override { sdk->guest().reportPosition(reader, position); }

 private:
  std::shared_ptr<dudovozi::client> sdk;
};

}  // namespace

void setCallbackHandler(PartnerEventHandler handler) {
  std::lock_guard<std::mutex> hold(handlerMutex);
  callback_handler_function = std::move(handler);
}

// Once this returns, the old handler is not running and will not be called again.
void clearCallbackHandler() {
  std::lock_guard<std::mutex> hold(handlerMutex);
  callback_handler_function = nullptr;
}

void callbackMethodDudovozi(dudovozi::client*, void* userData, dudovozi::partnerEvent event, const char* message) {
  partnerEvent(userData, event, message);
}

void callbackMethodBeatsource(dudovozi::client*, void* userData, dudovozi::partnerEvent event,
                              const char* message) {
  partnerEvent(userData, event, message);
}

ClientManager::ClientManager(ClientType type, BaseContext* owner) : context(owner), clientType(type) {}

// A second call does nothing until release has cleared `initialized`, even when its folder or
// environment differs.
void ClientManager::initialize(bool isStaging, const std::string& folder, const std::string& uri) {
  std::lock_guard<std::mutex> hold(mutex);
  if (initialized) return;
  const auto secretsEnvironment = isStaging ? DudovoziSecrets::Staging : DudovoziSecrets::Production;
  // The client type picks the family and the flag the stage: DudovoziClientType with staging gives
  // DudovoziStaging, any other type without staging gives BeatsourceProduction.
  const dudovozi::Environment environment =
      clientType == DudovoziClientType ? (isStaging ? dudovozi::DudovoziStaging : dudovozi::DudovoziProduction)
                                       : (isStaging ? dudovozi::BeatsourceStaging : dudovozi::BeatsourceProduction);
  // Fetched into locals first, so that a failure here leaves the members as they were.
  std::string id = DudovoziSecrets::SecretsManager::getClientId(secretsEnvironment);
  std::vector<uint8_t> blob = DudovoziSecrets::SecretsManager::getKeyBlob(secretsEnvironment);
  std::string base = DudovoziSecrets::SecretsManager::getApiBase(environment);
  staging = isStaging;
  dataFolder = folder;
  redirectUri = uri;
  clientId = std::move(id);
  keyBlob = std::move(blob);
  apiBase = std::move(base);
  // The texts of the settings must outlive the client: they are members.
  dudovozi::PartnerConfig config{environment, {{"api_url", apiBase.c_str()}}};
  client = std::make_shared<dudovozi::client>(
      config, clientId.c_str(), keyBlob.data(), static_cast<int32_t>(keyBlob.size()),
      clientType == DudovoziClientType ? callbackMethodDudovozi : callbackMethodBeatsource, context,
      redirectUri.c_str(), dataFolder.c_str());
  // Set last: if creating the client throws, the flag stays false and a later call tries again.
  initialized = true;
}

// Null before initialize and after release, so callers must check. The copy keeps the client alive
// for as long as they hold it.
std::shared_ptr<dudovozi::client> ClientManager::getClient() {
  std::lock_guard<std::mutex> hold(mutex);
  return client;
}

void ClientManager::release() {
  // The client is moved out under the lock but stopped after it. An SDK event raised by the stop
  // would reach callGlobalStateCallback, which calls getClient and needs this same mutex.
  std::shared_ptr<dudovozi::client> last;
  {
    std::lock_guard<std::mutex> hold(mutex);
    last = std::move(client);
    initialized = false;
  }
  // A call that still holds the client keeps it alive, but from here on it
  // sends nothing: a token refresh under way ends where it is.
  if (last) last->stop();
  // Destroyed here, outside the lock, unless a running call still holds it.
}

BaseContext::BaseContext(ClientType type) {
  logger = new Logger();
  clientManager = new ClientManager(type, this);
  // The lambdas below capture this pointer and not a client, so they find the current client at
  // each call, also after a release and a new initialize.
  ClientManager* clients = clientManager;
  auto capacityOf = [clients](bool offline) {
    return [clients, offline]() -> int {
      std::shared_ptr<dudovozi::client> sdk = clients->getClient();
      // -1 stands for having no client, which keeps it apart from a real limit of 0.
      if (!sdk) return -1;
      return offline ? sdk->getMaxOfflineTracks() : sdk->getMaxOpenTracks();
    };
  };
  auto signedIn = [clients](bool offline) {
    return [clients, offline]() -> std::shared_ptr<TrackClient> {
      std::shared_ptr<dudovozi::client> sdk = clients->getClient();
      if (!sdk) return nullptr;
      return std::make_shared<SignedInTrackClient>(std::move(sdk), offline);
    };
  };
  trackManager = new TrackManager(*logger, signedIn(false), capacityOf(false));
  offlineTrackManager = new OfflineTrackManager(*logger, signedIn(true), capacityOf(true));
  guestTrackManager = new GuestTrackManager(*logger, [clients]() -> std::shared_ptr<TrackClient> {
    std::shared_ptr<dudovozi::client> sdk = clients->getClient();
    if (!sdk) return nullptr;
    sdk->guest();  // fails at once while guest mode is off
    return std::make_shared<GuestTrackClient>(std::move(sdk));
  });
}

// Expects `this` to carry a "context" property that holds a BaseContext pointer as an external
// value. A missing property reads as undefined, which is no external, so the status check throws.
// The cast is not verified: the external must have been made from a BaseContext pointer.
BaseContext* BaseContext::getInstance(const Napi::CallbackInfo& info) {
  Napi::Value self = info.This();
  Napi::Value property = self.IsObject() ? self.As<Napi::Object>().Get("context") : info.Env().Undefined();
  void* pointer = nullptr;
  napi_status status = napi_get_value_external(info.Env(), property, &pointer);
  NAPI_THROW_IF_FAILED(info.Env(), status, nullptr);
  if (pointer == nullptr) throw Napi::TypeError::New(info.Env(), "Context not initialized");
  return static_cast<BaseContext*>(pointer);
}

bool BaseContext::isClientValid(bool signedInRequired) {
  std::shared_ptr<dudovozi::client> sdk = clientManager->getClient();
  if (!sdk) return false;
  if (!signedInRequired) return true;
  const dudovozi::userState state = sdk->getState();
  // Asking for a signed-in user also passes on a state change noticed on the way, so this check
  // can trigger a call into JavaScript. Any state other than SignedOut passes.
  callGlobalStateCallback(false);
  return state != dudovozi::SignedOut;
}

void BaseContext::callGlobalStateCallback(bool force) {
  std::shared_ptr<dudovozi::client> sdk = clientManager->getClient();
  if (!sdk) return;
  // Read before the context lock: SDK threads come here holding the client
  // lock, so the context lock must never be held while waiting for it.
  const int32_t state = sdk->state.load();
  std::lock_guard<std::mutex> hold(stateMutex);
  // With `lastState` at 2 and a state of 2, an unforced call stops here and a forced one sends the
  // 2 again.
  if (!force && state == lastState) return;
  // Recorded even when no callback is installed, so a callback set later hears nothing of the
  // present state until it changes or a call is forced.
  lastState = state;
  if (stateCallback == nullptr) return;
  auto* copy = new int32_t(state);
  // A queued copy belongs to the receiver; one that could not be queued is freed here. The
  // non-blocking mode returns at once when the queue is full, so `stateMutex` is not held waiting
  // for JavaScript.
  if (napi_call_threadsafe_function(stateCallback, copy, napi_tsfn_nonblocking) != napi_ok) delete copy;
}

// Swaps under the lock, so no state can be sent through the old function once it is released. The
// new one is installed even when releasing the old one fails; the result tells only of that
// release.
bool BaseContext::setStateCallback(napi_threadsafe_function callback, napi_env env) {
  std::lock_guard<std::mutex> hold(stateMutex);
  bool released = true;
  if (stateCallback != nullptr) {
    released = napi_release_threadsafe_function(stateCallback, napi_tsfn_release) == napi_ok;
  }
  stateCallback = callback;
  stateCallbackEnv = env;
  return released;
}

// Drops the pointer without releasing the function, and only when it belongs to `env`: a callback
// installed by another environment stays in place.
void BaseContext::forgetStateCallbackOf(napi_env env) {
  std::lock_guard<std::mutex> hold(stateMutex);
  if (stateCallback == nullptr || stateCallbackEnv != env) return;
  stateCallback = nullptr;
  stateCallbackEnv = nullptr;
}

bool BaseContext::releaseStateCallback() {
  std::lock_guard<std::mutex> hold(stateMutex);
  if (stateCallback == nullptr) return true;
  const bool released = napi_release_threadsafe_function(stateCallback, napi_tsfn_release) == napi_ok;
  stateCallback = nullptr;
  return released;
}

// The state callback goes first, so state changes caused by the teardown are not sent to
// JavaScript. The client goes last, because the track managers look it up through the
// ClientManager while they are being cleared.
void BaseContext::release() {
  logger->Log(INFO, "release", "Releasing client");
  releaseStateCallback();
  logger->Log(INFO, "release", "Clearing tracks\n");
  trackManager->clearTracks(false);
  offlineTrackManager->clearTracks(false);
  guestTrackManager->clearTracks(false);
  logger->Log(INFO, "release", "Stopping cleanup task\n");
  trackManager->stopCleanupTask();
  logger->Log(INFO, "release", "Stopping cleanup task for samples\n");
  guestTrackManager->stopCleanupTask();
  logger->Log(INFO, "release", "Releasing client\n");
  clientManager->release();
  logger->Log(INFO, "release", "Done\n");
}

// Makes no Node-API call: the callback pointer is simply forgotten, where release would hand it
// back to its environment.
void BaseContext::releaseAfterLastEnvironment() {
  {
    std::lock_guard<std::mutex> hold(stateMutex);
    stateCallback = nullptr;
    stateCallbackEnv = nullptr;
  }
  trackManager->clearTracks(false);
  offlineTrackManager->clearTracks(false);
  guestTrackManager->clearTracks(false);
  clientManager->release();
}

// The instance is created on first use, once even when threads race for it, and is not deleted
// here, so the pointer given to the SDK as user data stays valid.
DudovoziContext* DudovoziContext::getInstance() {
  static std::once_flag once;
  static DudovoziContext* instance = nullptr;
  std::call_once(once, [] { instance = new DudovoziContext(); });
  return instance;
}

// Has its own once flag and instance, so either context can exist without the other and each has
// its own client and tracks.
BeatsourceContext* BeatsourceContext::getInstance() {
  static std::once_flag once;
  static BeatsourceContext* instance = nullptr;
  std::call_once(once, [] { instance = new BeatsourceContext(); });
  return instance;
}
