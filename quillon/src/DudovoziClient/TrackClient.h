#pragma once
// What a reader table needs of a service client: opening, releasing and
// reading track readers. The signed-in, guest and offline tables reach the
// SDK through it, and the table tests through a scripted one.

#include <functional>
#include <memory>

#include "dudovozi/track_asset.h"

class TrackClient {
 public:
  virtual ~TrackClient() = default;
  // Asks for a reader; the answer arrives through callback(userData, ...),
  // possibly before this returns, on this thread.
  virtual void openReader(dudovozi::loadCallback callback, void* userData, long long trackId) = 0;
  virtual void releaseTrackReader(void* reader) = 0;
  virtual int getTrackBytes(void* reader, void* destination, int position, int length, bool* complete) = 0;
  virtual void reportPosition(void* reader, int position) = 0;
};

// The client of the moment: null when there is none; may throw when the
// client cannot serve (guest mode off). The pointer keeps the client alive
// for the length of the call that holds it.
using TrackClientSource = std::function<std::shared_ptr<TrackClient>()>;
// The table's capacity from the client, or -1 when there is no client.
using CapacitySource = std::function<int()>;
