/*
 * Copies a native track or playlist record field by field into a new JavaScript object, whose
 * string keys are the property names that scripts read. Each function handles a single record;
 * recordArray in the header takes such a function and applies it to every element of a list.
 */
#include "Records.h"

namespace orchardine {

Napi::Object trackObject(Napi::Env env, const MediaItemData& track) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("title", track.title);
  object.Set("genre", track.genre);
  object.Set("artist", track.artist);
  object.Set("filePath", track.filePath);
  object.Set("persistentID", track.persistentID);
  object.Set("bpm", track.bpm);
  object.Set("rating", track.rating);
  object.Set("totalTime", track.totalTime);
  object.Set("year", track.year);
  object.Set("hasArtwork", track.hasArtwork);
  object.Set("isDRMProtected", track.isDRMProtected);
  object.Set("isCloud", track.isCloud);
  object.Set("dateAdded", track.dateAdded);
  object.Set("dateModified", track.dateModified);
  object.Set("releaseDate", track.releaseDate);
  return object;
}

Napi::Object playlistObject(Napi::Env env, const PlaylistData& playlist) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("name", playlist.name);
  object.Set("persistentID", playlist.persistentID);
  object.Set("itemCount", playlist.itemCount);
  object.Set("kind", playlist.kind);
  object.Set("distinguishedKind", playlist.distinguishedKind);
  // The explicit Napi::Value gives both arms of the conditional one type. A playlist without a
  // parent gets null, so the property exists on every object.
  object.Set("parentID", playlist.parentID ? Napi::Value(Napi::String::New(env, *playlist.parentID)) : env.Null());
  return object;
}

}  // namespace orchardine
