#pragma once
// Shared pieces of the track members: the all-numbers argument check, the worker with its
// track id, the guest-mode preparation and the whole-track read.

#include <napi.h>

#include <chrono>
#include <string>
#include <vector>

#include "ArgumentGuards.h"
#include "AsyncWorkers.h"

namespace DudovoziClient {

// True when the call has exactly `count` arguments, all Numbers.
bool numbersOnly(const Napi::CallbackInfo& info, size_t count);

class TrackWorker : public ContextWorker {
 public:
  TrackWorker(Napi::Env env, BaseContext* context, long long trackId, const char* errorLine = "OnError")
      : ContextWorker(env, context, errorLine), trackId(trackId) {}

 protected:
  // A log line whose caller is the step followed by the track id.
  void logId(const std::string& step, const std::string& message);
  void logPlain(const std::string& step, const std::string& message);
  // Switches the client's guest mode on when it is off and waits, bounded,
  // for the SDK's report; `timingLine` starts the line with the duration.
  void prepareGuestMode(const std::string& timingLine);
  // Checks the client (a signed-in user unless `guest`), prepares guest mode
  // for a guest call and runs `work`. A guest call's failures reach the
  // worker base unreported; the others go through `reported`.
  template <typename F>
  void withClient(bool guest, F work);

  long long trackId;
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
};

// The whole file of an open track: `count` is the number of bytes read, a
// negative value being the SDK's read error. The read follows a running
// download to its end, whatever total was announced, so the buffer grows
// with the bytes that arrive, a piece at a time, and never past
// kMaxTrackBytes: a longer track fails with "Track is larger than 1 GiB".
struct TrackBytes {
  std::vector<uint8_t> data;
  int64_t count = 0;
};
constexpr int64_t kMaxTrackBytes = int64_t(1) << 30;
constexpr int64_t kReadPiece = int64_t(4) << 20;
TrackBytes readWholeTrack(ReaderTable& table, long long trackId, int64_t totalBytes);

}  // namespace DudovoziClient

#include "TrackWorkers.inl"
