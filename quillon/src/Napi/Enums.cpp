/*
 * Builds the JavaScript objects that translate enumerator names to numbers and numbers back to
 * names. Each public function hands a table of enumerators and texts to build, which makes an
 * empty object and lets AddEnumToObj write two properties for each entry. Nothing is cached, so
 * every call makes a new object in the environment it is given, and the calls belong on that
 * environment's JavaScript thread.
 */
#include "Enums.h"

#include "AddonFileLogger.h"
#include "dudovozi/client.h"

namespace DudovoziClient {

namespace {

// E has to be named by the caller, since it can't be deduced from a braced list. The map is keyed
// by the number, so if two enumerators shared a value only one of their names would reach the
// object.
template <typename E>
Napi::Object build(Napi::Env env, const std::map<E, std::string>& entries) {
  Napi::Object object = Napi::Object::New(env);
  AddEnumToObj(env, object, entries);
  return object;
}

}  // namespace

Napi::Object LogLevels(Napi::Env env) {
  // With n as the number of INFO, the object gets INFO = n and n = "INFO". Scripts can pass such a
  // number as the second argument of initializeLog.
  return build<LogLevel>(env, {{VERBOSE, "VERBOSE"}, {INFO, "INFO"}, {WARNING, "WARNING"}, {FATAL, "FATAL"}});
}

Napi::Object UserState(Napi::Env env) {
  return build<dudovozi::userState>(env, {{dudovozi::SignedOut, "SignedOut"},
                                          {dudovozi::Updating, "Updating"},
                                          {dudovozi::Online, "Online"},
                                          {dudovozi::Offline, "Offline"}});
}

Napi::Object LoadStatus(Napi::Env env) {
  namespace load = dudovozi::load;
  // LoginRequired, UpdatingUser, CantConnect, OutOfMemory and DiskError also exist in the query
  // statuses as separate enumerators. A number must therefore be looked up in the object of its
  // own enumeration.
  return build<load::status>(env, {{load::FullyLoaded, "FullyLoaded"},
                                   {load::DownloadProgress, "DownloadProgress"},
                                   {load::LoginRequired, "LoginRequired"},
                                   {load::UpdatingUser, "UpdatingUser"},
                                   {load::CantConnect, "CantConnect"},
                                   {load::OutOfMemory, "OutOfMemory"},
                                   {load::TooManyTracksOpen, "TooManyTracksOpen"},
                                   {load::DiskError, "DiskError"},
                                   {load::UnknownTrack, "UnknownTrack"},
                                   {load::DownloadError, "DownloadError"},
                                   {load::LockerFull, "LockerFull"},
                                   {load::AnotherDeviceIsPlaying, "AnotherDeviceIsPlaying"},
                                   {load::Cancelled, "Cancelled"}});
}

Napi::Object SearchType(Napi::Env env) {
  // The JavaScript names drop the SDK's prefix: SearchTracks is reached as SearchType.Tracks. The
  // texts are what scripts depend on, so they must stay even if an enumerator is renamed.
  return build<dudovozi::searchType>(env, {{dudovozi::SearchTracks, "Tracks"},
                                           {dudovozi::SearchReleases, "Releases"},
                                           {dudovozi::SearchArtists, "Artists"},
                                           {dudovozi::SearchLabels, "Labels"},
                                           {dudovozi::SearchCharts, "Charts"},
                                           {dudovozi::SearchAll, "All"}});
}

Napi::Object QueryStatus(Napi::Env env) {
  namespace query = dudovozi::query;
  // The alias keeps query::Offline apart from the user state dudovozi::Offline, which has the same
  // name in the enclosing namespace.
  return build<query::status>(env, {{query::NotModified, "NotModified"},
                                    {query::Success, "Success"},
                                    {query::LoginRequired, "LoginRequired"},
                                    {query::UpdatingUser, "UpdatingUser"},
                                    {query::CantConnect, "CantConnect"},
                                    {query::OutOfMemory, "OutOfMemory"},
                                    {query::DiskError, "DiskError"},
                                    {query::BadRequest, "BadRequest"},
                                    {query::Unauthorized, "Unauthorized"},
                                    {query::Forbidden, "Forbidden"},
                                    {query::NotFound, "NotFound"},
                                    {query::HttpError, "HttpError"},
                                    {query::Offline, "Offline"}});
}

}  // namespace DudovoziClient
