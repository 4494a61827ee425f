/*
 * Declares the callbacks that Module.cpp lists in its member tables and installs on both client
 * objects. They share one signature, so a table row needs just a name and a function pointer. The
 * same function serves both services; where it needs a context, it gets it from the object it is
 * called on, so such a function fails when detached from that object.
 */
#pragma once
// The native functions behind the members of the two client objects.

#include <napi.h>

namespace DudovoziClient {

// The functions from here to Release do their work directly on the JavaScript thread. They return
// true or undefined, not a promise, and report failure by throwing.
Napi::Value InitializeLog(const Napi::CallbackInfo& info);
Napi::Value TestLog(const Napi::CallbackInfo& info);
// The three Sentry functions use the process-wide SentryManager and never read the context, so
// calling them on either client object has the same effect.
Napi::Value InitializeSentry(const Napi::CallbackInfo& info);
Napi::Value SetUser(const Napi::CallbackInfo& info);
Napi::Value TestSentry(const Napi::CallbackInfo& info);
Napi::Value OnStateChanged(const Napi::CallbackInfo& info);
Napi::Value ReleaseStateChanged(const Napi::CallbackInfo& info);
Napi::Value Release(const Napi::CallbackInfo& info);

Napi::Value Init(const Napi::CallbackInfo& info);
Napi::Value Login(const Napi::CallbackInfo& info);
Napi::Value Logout(const Napi::CallbackInfo& info);
Napi::Value RemoveCachedLoginFiles(const Napi::CallbackInfo& info);

// These five return a promise and run in a worker. They need an initialised client, and its
// absence is found in the worker, not at the call.
Napi::Value GetVersion(const Napi::CallbackInfo& info);
Napi::Value GetState(const Napi::CallbackInfo& info);
Napi::Value GetUsername(const Napi::CallbackInfo& info);
Napi::Value GoOnline(const Napi::CallbackInfo& info);
Napi::Value GoOffline(const Napi::CallbackInfo& info);

// A function declared from here on becomes visible to scripts only through a row in
// kOperationMembers, under its name with a lower-case first letter.
Napi::Value GetTrackReader(const Napi::CallbackInfo& info);
Napi::Value GetGuestTrackReader(const Napi::CallbackInfo& info);
Napi::Value AddOfflineFile(const Napi::CallbackInfo& info);
Napi::Value ReleaseTrackReader(const Napi::CallbackInfo& info);
Napi::Value ReleaseGuestTrackReader(const Napi::CallbackInfo& info);
Napi::Value GetCurrentTrackReaders(const Napi::CallbackInfo& info);
Napi::Value ReleaseAllTrackReaders(const Napi::CallbackInfo& info);
Napi::Value RemoveOfflineFile(const Napi::CallbackInfo& info);
Napi::Value ReportPosition(const Napi::CallbackInfo& info);
Napi::Value GuestReportPosition(const Napi::CallbackInfo& info);
Napi::Value GetTrackBytes(const Napi::CallbackInfo& info);
Napi::Value GetGuestTrackBytes(const Napi::CallbackInfo& info);
Napi::Value GetAudioData(const Napi::CallbackInfo& info);
Napi::Value GetTrackAudioInformation(const Napi::CallbackInfo& info);
Napi::Value GetGuestTrackAudioInformation(const Napi::CallbackInfo& info);
Napi::Value GetAudioSamples(const Napi::CallbackInfo& info);
Napi::Value GetGuestAudioSamples(const Napi::CallbackInfo& info);

Napi::Value Search(const Napi::CallbackInfo& info);
Napi::Value Query(const Napi::CallbackInfo& info);
Napi::Value GuestSearch(const Napi::CallbackInfo& info);
Napi::Value AdvancedGuestSearch(const Napi::CallbackInfo& info);
Napi::Value GuestQuery(const Napi::CallbackInfo& info);
Napi::Value GetGenres(const Napi::CallbackInfo& info);
Napi::Value GetTopNTracksForGenre(const Napi::CallbackInfo& info);
Napi::Value GetOfflineTracks(const Napi::CallbackInfo& info);
Napi::Value SearchOfflineTracks(const Napi::CallbackInfo& info);
Napi::Value GetAvailableStreamingQuality(const Napi::CallbackInfo& info);
Napi::Value SetCurrentStreamingQuality(const Napi::CallbackInfo& info);

Napi::Value GetPlaylists(const Napi::CallbackInfo& info);
Napi::Value GetPlaylistTracks(const Napi::CallbackInfo& info);
Napi::Value AddPlaylistTracks(const Napi::CallbackInfo& info);
Napi::Value RemovePlaylistTracks(const Napi::CallbackInfo& info);
Napi::Value CreatePlaylist(const Napi::CallbackInfo& info);
Napi::Value DeletePlaylist(const Napi::CallbackInfo& info);
Napi::Value RenamePlaylist(const Napi::CallbackInfo& info);

}  // namespace DudovoziClient
