#pragma once
// JavaScript shapes of the track and playlist records. JavaScript thread.
#include "MediaRecords.h"

#include <napi.h>

#include <vector>

namespace orchardine {

Napi::Object trackObject(Napi::Env env, const MediaItemData& track);
Napi::Object playlistObject(Napi::Env env, const PlaylistData& playlist);

template <class Record, class Make>
Napi::Array recordArray(Napi::Env env, const std::vector<Record>& records, Make make) {
  Napi::Array array = Napi::Array::New(env, records.size());
  for (size_t i = 0; i < records.size(); ++i) array.Set(static_cast<uint32_t>(i), make(env, records[i]));
  return array;
}

}  // namespace orchardine
