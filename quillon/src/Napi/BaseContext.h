#pragma once
// One context per music service, a process-wide singleton: its logger, the
// owner of its SDK client, its three reader tables and the JavaScript state
// listener. Members find it through the `context` external of their object.

#include <napi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AddonFileLogger.h"
#include "TrackManager.h"
#include "dudovozi/client.h"

class BaseContext;

enum ClientType : int32_t { DudovoziClientType = 0, BeatsourceClientType = 1 };

class ClientManager {
 public:
  ClientManager(ClientType type, BaseContext* context);

  // A second call before release keeps the first client and its settings.
  // Throws what building the client throws (the manager stays uninitialised).
  void initialize(bool staging, const std::string& dataFolder, const std::string& redirectUri);
  // Null before initialize and after release. A worker that holds the
  // pointer keeps the client alive: release never destroys a client under a
  // running call; the last holder does.
  std::shared_ptr<dudovozi::client> getClient();
  void release();

 private:
  BaseContext* context;
  std::mutex mutex;
  std::shared_ptr<dudovozi::client> client;
  bool initialized = false;
  ClientType clientType;
  bool staging = false;
  std::string clientId;
  std::string dataFolder;
  std::string redirectUri;
  std::vector<uint8_t> keyBlob;
  std::string apiBase;
};

class BaseContext {
 public:
  // Throws a Napi::Error for a `this` without a context external, and the
  // TypeError "Context not initialized" for an empty one.
  static BaseContext* getInstance(const Napi::CallbackInfo& info);

  Logger* getLogger() { return logger; }
  ClientManager* getClientManager() { return clientManager; }
  TrackManager* getTrackManager() { return trackManager; }
  OfflineTrackManager* getOfflineTrackManager() { return offlineTrackManager; }
  GuestTrackManager* getGuestTrackManager() { return guestTrackManager; }

  bool isClientValid(bool signedInRequired);
  void callGlobalStateCallback(bool force);
  // JavaScript thread. Replaces the listener; false when releasing the old
  // one failed (the new one is set all the same).
  bool setStateCallback(napi_threadsafe_function callback, napi_env env);
  // Environment teardown, any thread, no Node-API: forgets a listener made
  // in that environment, whose function the host finalises with it.
  void forgetStateCallbackOf(napi_env env);
  // JavaScript thread. False when the release failed.
  bool releaseStateCallback();
  void release();
  // Once no environment uses the context any more: empties the reader
  // tables and destroys the client, so that no SDK thread outlives the
  // hosts that used it. The clean-up threads stay, for an environment that
  // loads the module afterwards. No Node-API.
  void releaseAfterLastEnvironment();

 protected:
  explicit BaseContext(ClientType type);

 private:
  Logger* logger;
  TrackManager* trackManager;
  OfflineTrackManager* offlineTrackManager;
  GuestTrackManager* guestTrackManager;
  ClientManager* clientManager;
  napi_threadsafe_function stateCallback = nullptr;
  napi_env stateCallbackEnv = nullptr;
  int32_t lastState = 0;
  std::mutex stateMutex;
};

class DudovoziContext : public BaseContext {
 public:
  static DudovoziContext* getInstance();

 private:
  DudovoziContext() : BaseContext(DudovoziClientType) {}
};

class BeatsourceContext : public BaseContext {
 public:
  static BeatsourceContext* getInstance();

 private:
  BeatsourceContext() : BaseContext(BeatsourceClientType) {}
};

// Taken by sign-in and sign-out of both objects for their whole run.
extern std::mutex client_mtx;

// The partner-event handler of the login under way, called with the context
// whose client delivered the event; empty otherwise. Set, emptied and
// invoked only through these three, under one lock.
using PartnerEventHandler = std::function<void(BaseContext*, dudovozi::partnerEvent, const char*)>;
void setCallbackHandler(PartnerEventHandler handler);
void clearCallbackHandler();

void callbackMethodDudovozi(dudovozi::client* client, void* userData, dudovozi::partnerEvent event,
                            const char* message);
void callbackMethodBeatsource(dudovozi::client* client, void* userData, dudovozi::partnerEvent event,
                              const char* message);
