// Registration of quillon.node: the two client objects, one per music
// service, with the same members; a member learns its service from the
// `context` external of the object it is called on.
#include <napi.h>

#include <atomic>

#include "BaseContext.h"
#include "Enums.h"
#include "Members.h"
#include "SentryManager.h"

namespace DudovoziClient {

namespace {

void requireStrings(const Napi::CallbackInfo& info, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (i >= info.Length() || !info[i].IsString()) {
      throw Napi::TypeError::New(info.Env(), "String arguments expected");
    }
  }
}

void callState(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<int32_t> state(static_cast<int32_t*>(data));
  if (env == nullptr || callback == nullptr) return;
  napi_value argument;
  napi_value undefined;
  if (napi_create_int32(env, *state, &argument) != napi_ok || napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_call_function(env, undefined, callback, 1, &argument, nullptr);
}

}  // namespace

Napi::Value InitializeLog(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  Napi::Env env = info.Env();
  if (info.Length() != 5 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsNumber() ||
      !info[3].IsBoolean() || !info[4].IsBoolean()) {
    throw Napi::TypeError::New(env, "String, number, number, boolean, boolean arguments expected");
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  const int32_t level = info[1].As<Napi::Number>().Int32Value();
  // Widened with its sign: -1 keeps every line.
  const uint64_t maxLines = static_cast<uint64_t>(static_cast<int64_t>(info[2].As<Napi::Number>().Int32Value()));
  context->getLogger()->Initialize(path, static_cast<LogLevel>(level), maxLines, info[3].As<Napi::Boolean>(),
                                   info[4].As<Napi::Boolean>());
  return Napi::Boolean::New(env, true);
}

Napi::Value TestLog(const Napi::CallbackInfo& info) {
  BaseContext::getInstance(info)->getLogger()->Log(INFO, "Test", "Test message");
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value InitializeSentry(const Napi::CallbackInfo& info) {
  requireStrings(info, 3);
  bool debug = false;
  if (info.Length() == 4) {
    if (!info[3].IsBoolean()) throw Napi::TypeError::New(info.Env(), "Boolean argument expected");
    debug = info[3].As<Napi::Boolean>().Value();
  }
  SentryManager::getInstance().initialize(info[0].As<Napi::String>(), info[1].As<Napi::String>(),
                                          info[2].As<Napi::String>(), debug);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value SetUser(const Napi::CallbackInfo& info) {
  if (info.Length() != 3) throw Napi::TypeError::New(info.Env(), "String arguments expected");
  requireStrings(info, 3);
  SentryManager::getInstance().setUser(info[0].As<Napi::String>(), info[1].As<Napi::String>(),
                                       info[2].As<Napi::String>());
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value TestSentry(const Napi::CallbackInfo& info) {
  SentryManager::logMessage("Test message", __FILE__, __LINE__);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value OnStateChanged(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsFunction()) throw Napi::TypeError::New(env, "Function expected");
  BaseContext* context = BaseContext::getInstance(info);
  napi_value resource;
  NAPI_THROW_IF_FAILED(env, napi_create_string_utf8(env, "onStateChanged", NAPI_AUTO_LENGTH, &resource),
                       Napi::Value());
  napi_threadsafe_function callback;
  NAPI_THROW_IF_FAILED(env,
                       napi_create_threadsafe_function(env, info[0], nullptr, resource, 0, 1, nullptr, nullptr,
                                                       nullptr, callState, &callback),
                       Napi::Value());
  const bool released = context->setStateCallback(callback, env);
  context->callGlobalStateCallback(true);
  if (!released) throw Napi::Error::New(env, "Failed to release previous callback");
  return env.Undefined();
}

Napi::Value ReleaseStateChanged(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "ReleaseStateChanged", "ReleaseStateChanged called");
  if (!context->releaseStateCallback()) throw Napi::Error::New(info.Env(), "Failed to release callback");
  return info.Env().Undefined();
}

Napi::Value Release(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "release", "Releasing client");
  context->release();
  return info.Env().Undefined();
}

namespace {

struct Member {
  const char* name;
  Napi::Value (*function)(const Napi::CallbackInfo&);
  Napi::Object (*builder)(Napi::Env);
};

// In the order hosts that enumerate the objects see them.
const Member kMembers[] = {
    {"initializeLog", InitializeLog, nullptr},
    {"testLog", TestLog, nullptr},
    {"initializeSentry", InitializeSentry, nullptr},
    {"setUser", SetUser, nullptr},
    {"testSentry", TestSentry, nullptr},
    {"onStateChanged", OnStateChanged, nullptr},
    {"releaseStateChanged", ReleaseStateChanged, nullptr},
    {"init", Init, nullptr},
    {"login", Login, nullptr},
    {"release", Release, nullptr},
    {"logout", Logout, nullptr},
    {"removeCachedLoginFiles", RemoveCachedLoginFiles, nullptr},
    {"LogLevel", nullptr, LogLevels},
    {"UserState", nullptr, UserState},
    {"LoadStatus", nullptr, LoadStatus},
    {"SearchType", nullptr, SearchType},
    {"QueryStatus", nullptr, QueryStatus},
    {"getVersion", GetVersion, nullptr},
    {"getState", GetState, nullptr},
    {"getUsername", GetUsername, nullptr},
    {"goOnline", GoOnline, nullptr},
    {"goOffline", GoOffline, nullptr},
    {"getTrackReader", GetTrackReader, nullptr},
    {"releaseTrackReader", ReleaseTrackReader, nullptr},
    {"releaseAllTrackReaders", ReleaseAllTrackReaders, nullptr},
    {"reportPosition", ReportPosition, nullptr},
    {"getAudioData", GetAudioData, nullptr},
    {"getTrackBytes", GetTrackBytes, nullptr},
    {"getCurrentTrackReaders", GetCurrentTrackReaders, nullptr},
    {"getAudioSamples", GetAudioSamples, nullptr},
    {"getGuestAudioSamples", GetGuestAudioSamples, nullptr},
    {"getTrackAudioInformation", GetTrackAudioInformation, nullptr},
    {"getGuestTrackAudioInformation", GetGuestTrackAudioInformation, nullptr},
    {"getGuestTrackReader", GetGuestTrackReader, nullptr},
    {"releaseGuestTrackReader", ReleaseGuestTrackReader, nullptr},
    {"getGuestTrackBytes", GetGuestTrackBytes, nullptr},
    {"guestReportPosition", GuestReportPosition, nullptr},
    {"addOfflineFile", AddOfflineFile, nullptr},
    {"removeOfflineFile", RemoveOfflineFile, nullptr},
    {"search", Search, nullptr},
    {"query", Query, nullptr},
    {"guestSearch", GuestSearch, nullptr},
    {"advancedGuestSearch", AdvancedGuestSearch, nullptr},
    {"guestQuery", GuestQuery, nullptr},
    {"getGenres", GetGenres, nullptr},
    {"getTopNTracksForGenre", GetTopNTracksForGenre, nullptr},
    {"getOfflineTracks", GetOfflineTracks, nullptr},
    {"searchOfflineTracks", SearchOfflineTracks, nullptr},
    {"getAvailableStreamingQuality", GetAvailableStreamingQuality, nullptr},
    {"setCurrentStreamingQuality", SetCurrentStreamingQuality, nullptr},
    {"getPlaylists", GetPlaylists, nullptr},
    {"getPlaylistTracks", GetPlaylistTracks, nullptr},
    {"addPlaylistTracks", AddPlaylistTracks, nullptr},
    {"removePlaylistTracks", RemovePlaylistTracks, nullptr},
    {"createPlaylist", CreatePlaylist, nullptr},
    {"deletePlaylist", DeletePlaylist, nullptr},
    {"renamePlaylist", RenamePlaylist, nullptr},
};

void AddClientExports(Napi::Env env, Napi::Object object) {
  for (const Member& member : kMembers) {
    if (member.function != nullptr) {
      object.Set(member.name, Napi::Function::New(env, member.function, member.name));
    } else {
      object.Set(member.name, member.builder(env));
    }
  }
}

Napi::Object makeClientObject(Napi::Env env, BaseContext* context, const char* name) {
  Napi::Object object = Napi::Object::New(env);
  napi_value external;
  NAPI_THROW_IF_FAILED(env, napi_create_external(env, context, nullptr, nullptr, &external), Napi::Object());
  object.Set("context", Napi::Value(env, external));
  object.Set("name", Napi::String::New(env, name));
  AddClientExports(env, object);
  return object;
}

// The contexts are the process's; the environment that loaded the module
// first owns their clients and ends them when it goes, so that no SDK
// thread outlives the host's teardown.
std::atomic<bool> ownerTaken{false};

void releaseContexts(void*) {
  DudovoziContext::getInstance()->release();
  BeatsourceContext::getInstance()->release();
}

// Any other environment (a worker thread) takes only its own listeners along.
void forgetListeners(void* env) {
  DudovoziContext::getInstance()->forgetStateCallbackOf(static_cast<napi_env>(env));
  BeatsourceContext::getInstance()->forgetStateCallbackOf(static_cast<napi_env>(env));
}

}  // namespace

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  exports.Set("DudovoziClient", makeClientObject(env, DudovoziContext::getInstance(), "Dudovozi"));
  exports.Set("BeatsourceClient", makeClientObject(env, BeatsourceContext::getInstance(), "Beatsource"));
  if (!ownerTaken.exchange(true)) {
    NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, releaseContexts, nullptr), exports);
  } else {
    NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, forgetListeners, static_cast<napi_env>(env)), exports);
  }
  return exports;
}

}  // namespace DudovoziClient

namespace {
Napi::Object InitQuillon(Napi::Env env, Napi::Object exports) { return DudovoziClient::InitModule(env, exports); }
}  // namespace

NODE_API_MODULE(quillon, InitQuillon)
