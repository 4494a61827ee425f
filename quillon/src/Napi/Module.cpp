// Registration of quillon.node: the two client objects, one per music
// service, with the same members; a member learns its service from the
// `context` external of the object it is called on.
#include <napi.h>

#include "ArgumentGuards.h"
#include "BaseContext.h"
#include "Enums.h"
#include "Environment.h"
#include "Members.h"
#include "NapiExports.h"
#include "SentryManager.h"

namespace DudovoziClient {

namespace {

constexpr const char* kStringsExpected = "String arguments expected";

// Reading past the last argument yields undefined, so a missing argument meets the same string
// check as one of the wrong type.
std::string stringAt(const Napi::CallbackInfo& info, size_t index) {
  return mixloom::stringArgument(info.Env(), info[index], kStringsExpected);
}

// Runs on the JavaScript thread for each state queued on the listener's thread-safe function. The
// sender must allocate the number with new, as ownership passes to this function, and the
// unique_ptr frees it on every way out.
void callState(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<int32_t> state(static_cast<int32_t*>(data));
  // Node passes nulls when the function is being torn down with items still queued. Nothing can be
  // called then, but the number is still freed.
  if (env == nullptr || callback == nullptr) return;
  napi_value argument;
  napi_value undefined;
  if (napi_create_int32(env, *state, &argument) != napi_ok || napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_call_function(env, undefined, callback, 1, &argument, nullptr);
}

}  // namespace

// Takes exactly five arguments and reads all of them before Initialize, so a bad one throws while
// the logger is still as it was.
Napi::Value InitializeLog(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  Napi::Env env = info.Env();
  constexpr const char* kExpected = "String, number, number, boolean, boolean arguments expected";
  if (info.Length() != 5) mixloom::refuseArguments(info, kExpected);
  const std::string path = mixloom::stringArgument(env, info[0], kExpected);
  const int32_t level = mixloom::int32Argument(env, info[1], kExpected);
  // Widened with its sign: -1 keeps every line.
  const int32_t lines = mixloom::int32Argument(env, info[2], kExpected);
  // For example 500 stays 500, while -1 becomes 18446744073709551615, a limit no log reaches.
  const uint64_t maxLines = static_cast<uint64_t>(static_cast<int64_t>(lines));
  const bool toConsole = mixloom::boolArgument(env, info[3], kExpected);
  const bool toFile = mixloom::boolArgument(env, info[4], kExpected);
  context->getLogger()->Initialize(path, static_cast<LogLevel>(level), maxLines, toConsole, toFile);
  return Napi::Boolean::New(env, true);
}

Napi::Value TestLog(const Napi::CallbackInfo& info) {
  BaseContext::getInstance(info)->getLogger()->Log(INFO, "Test", "Test message");
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value InitializeSentry(const Napi::CallbackInfo& info) {
  const std::string dsn = stringAt(info, 0);
  const std::string environment = stringAt(info, 1);
  const std::string release = stringAt(info, 2);
  // The debug flag is read only when there are exactly four arguments; with three it is false.
  // Unlike setUser, this function doesn't refuse other counts.
  const bool debug = info.Length() == 4 && mixloom::boolArgument(info.Env(), info[3], "Boolean argument expected");
  SentryManager::getInstance().initialize(dsn, environment, release, debug);
  return Napi::Boolean::New(info.Env(), true);
}

// All three strings are read before setUser, so a wrong argument leaves the previous user in
// place.
Napi::Value SetUser(const Napi::CallbackInfo& info) {
  if (info.Length() != 3) mixloom::refuseArguments(info, kStringsExpected);
  const std::string first = stringAt(info, 0);
  const std::string second = stringAt(info, 1);
  const std::string third = stringAt(info, 2);
  SentryManager::getInstance().setUser(first, second, third);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value TestSentry(const Napi::CallbackInfo& info) {
  SentryManager::logMessage("Test message", __FILE__, __LINE__);
  return Napi::Boolean::New(info.Env(), true);
}

// The arguments are checked before anything is created, so a refused call leaves the current
// listener untouched.
Napi::Value OnStateChanged(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsFunction()) mixloom::refuseArguments(info, "Function expected");
  BaseContext* context = BaseContext::getInstance(info);
  napi_value resource;
  NAPI_THROW_IF_FAILED(env, napi_create_string_utf8(env, "onStateChanged", NAPI_AUTO_LENGTH, &resource),
                       Napi::Value());
  napi_threadsafe_function callback;
  // A queue size of 0 means no limit, so a sender is not turned away because the queue is full.
  // The initial thread count of 1 is the one hold on the function; it passes to the context, which
  // gives it up when the listener is replaced or released. No finaliser is registered, and
  // callState does the conversion to JavaScript.
  NAPI_THROW_IF_FAILED(env,
                       napi_create_threadsafe_function(env, info[0], nullptr, resource, 0, 1, nullptr, nullptr,
                                                       nullptr, callState, &callback),
                       Napi::Value());
  // The order matters. The new listener is installed first, the forced call then comes when it is
  // already in place, and only afterwards is a failed release of the old one reported. An
  // exception with that message therefore doesn't mean that the new listener is missing.
  const bool released = context->setStateCallback(callback, env);
  context->callGlobalStateCallback(true);
  if (!released) throw Napi::Error::New(env, "Failed to release previous callback");
  return env.Undefined();
}

// Throws when the context reports a failed release. The listener belongs to the service of this
// object, so the other service's listener is not affected.
Napi::Value ReleaseStateChanged(const Napi::CallbackInfo& info) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, "ReleaseStateChanged", "ReleaseStateChanged called");
  if (!context->releaseStateCallback()) throw Napi::Error::New(info.Env(), "Failed to release callback");
  return info.Env().Undefined();
}

// Works on the calling thread, so the context's release has run by the time the script gets
// undefined back. Workers still holding the client keep it alive beyond that.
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

// Holds builders, not finished objects, because JavaScript values belong to one environment. Each
// client object in each environment thus gets enumeration objects of its own.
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

// The strings are the names scripts use, and each must stand beside its own function: a swapped
// pair compiles, as all the functions have the same type. A repeated name would define the same
// property again.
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

// JavaScript enumerates such names in the order they were added, so the three steps must stay in
// this sequence to keep the order of the tables. The enumerations need a loop of their own because
// their values are built for env.
void AddClientExports(Napi::Env env, Napi::Object object) {
  mixloom::setExports(env, object, kSessionMembers);
  for (const auto& enumeration : kEnumerations) object.Set(enumeration.name, enumeration.builder(env));
  mixloom::setExports(env, object, kOperationMembers);
}

Napi::Object makeClientObject(Napi::Env env, BaseContext* context, const char* name) {
  Napi::Object object = Napi::Object::New(env);
  napi_value external;
  // The external gets no finaliser: the context is a singleton shared by all environments, and
  // collecting one client object must not destroy it. Members read this pointer back through
  // getInstance.
  NAPI_THROW_IF_FAILED(env, napi_create_external(env, context, nullptr, nullptr, &external), Napi::Object());
  object.Set("context", Napi::Value(env, external));
  object.Set("name", Napi::String::New(env, name));
  AddClientExports(env, object);
  return object;
}

}  // namespace

// Runs for each environment that loads the module. The record comes first because making it marks
// the contexts as in use and creates them, so the pointers stored in the two objects belong to
// contexts this environment already holds. Both objects get the same members and differ in their
// context and name.
Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  installQuillonEnvironment(env);
  exports.Set("DudovoziClient", makeClientObject(env, DudovoziContext::getInstance(), "Dudovozi"));
  exports.Set("BeatsourceClient", makeClientObject(env, BeatsourceContext::getInstance(), "Beatsource"));
  return exports;
}

}  // namespace DudovoziClient

namespace {
// Gives the registration macro a function at global scope with the usual signature.
Napi::Object InitQuillon(Napi::Env env, Napi::Object exports) { return DudovoziClient::InitModule(env, exports); }
}  // namespace

MIXLOOM_REGISTER_ADDON(InitQuillon)
