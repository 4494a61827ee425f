// Registration of quillon.node: the two client objects, one per music
// service, with the same members; a member learns its service from the
// `context` external of the object it is called on.
#include <napi.h>

#include "BaseContext.h"
#include "Enums.h"
#include "Environment.h"
#include "Members.h"
#include "NapiExports.h"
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

// The members in the order hosts that enumerate the objects see them: the
// session members, the enumerations, then the operations.
const mixloom::NapiExport kSessionMembers[] = {
    {"initializeLog", InitializeLog},
    {"testLog", TestLog},
    {"initializeSentry", InitializeSentry},
    {"setUser", SetUser},
    {"testSentry", TestSentry},
    {"onStateChanged", OnStateChanged},
    {"releaseStateChanged", ReleaseStateChanged},
    {"init", Init},
    {"login", Login},
    {"release", Release},
    {"logout", Logout},
    {"removeCachedLoginFiles", RemoveCachedLoginFiles},
};

const struct {
  const char* name;
  Napi::Object (*builder)(Napi::Env);
} kEnumerations[] = {
    {"LogLevel", LogLevels},
    {"UserState", UserState},
    {"LoadStatus", LoadStatus},
    {"SearchType", SearchType},
    {"QueryStatus", QueryStatus},
};

const mixloom::NapiExport kOperationMembers[] = {
    {"getVersion", GetVersion},
    {"getState", GetState},
    {"getUsername", GetUsername},
    {"goOnline", GoOnline},
    {"goOffline", GoOffline},
    {"getTrackReader", GetTrackReader},
    {"releaseTrackReader", ReleaseTrackReader},
    {"releaseAllTrackReaders", ReleaseAllTrackReaders},
    {"reportPosition", ReportPosition},
    {"getAudioData", GetAudioData},
    {"getTrackBytes", GetTrackBytes},
    {"getCurrentTrackReaders", GetCurrentTrackReaders},
    {"getAudioSamples", GetAudioSamples},
    {"getGuestAudioSamples", GetGuestAudioSamples},
    {"getTrackAudioInformation", GetTrackAudioInformation},
    {"getGuestTrackAudioInformation", GetGuestTrackAudioInformation},
    {"getGuestTrackReader", GetGuestTrackReader},
    {"releaseGuestTrackReader", ReleaseGuestTrackReader},
    {"getGuestTrackBytes", GetGuestTrackBytes},
    {"guestReportPosition", GuestReportPosition},
    {"addOfflineFile", AddOfflineFile},
    {"removeOfflineFile", RemoveOfflineFile},
    {"search", Search},
    {"query", Query},
    {"guestSearch", GuestSearch},
    {"advancedGuestSearch", AdvancedGuestSearch},
    {"guestQuery", GuestQuery},
    {"getGenres", GetGenres},
    {"getTopNTracksForGenre", GetTopNTracksForGenre},
    {"getOfflineTracks", GetOfflineTracks},
    {"searchOfflineTracks", SearchOfflineTracks},
    {"getAvailableStreamingQuality", GetAvailableStreamingQuality},
    {"setCurrentStreamingQuality", SetCurrentStreamingQuality},
    {"getPlaylists", GetPlaylists},
    {"getPlaylistTracks", GetPlaylistTracks},
    {"addPlaylistTracks", AddPlaylistTracks},
    {"removePlaylistTracks", RemovePlaylistTracks},
    {"createPlaylist", CreatePlaylist},
    {"deletePlaylist", DeletePlaylist},
    {"renamePlaylist", RenamePlaylist},
};

void AddClientExports(Napi::Env env, Napi::Object object) {
  mixloom::setExports(env, object, kSessionMembers);
  for (const auto& enumeration : kEnumerations) object.Set(enumeration.name, enumeration.builder(env));
  mixloom::setExports(env, object, kOperationMembers);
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

}  // namespace

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  installQuillonEnvironment(env);
  exports.Set("DudovoziClient", makeClientObject(env, DudovoziContext::getInstance(), "Dudovozi"));
  exports.Set("BeatsourceClient", makeClientObject(env, BeatsourceContext::getInstance(), "Beatsource"));
  return exports;
}

}  // namespace DudovoziClient

namespace {
Napi::Object InitQuillon(Napi::Env env, Napi::Object exports) { return DudovoziClient::InitModule(env, exports); }
}  // namespace

NODE_API_MODULE(quillon, InitQuillon)
