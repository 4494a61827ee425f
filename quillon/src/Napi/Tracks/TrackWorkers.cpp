#include "TrackWorkers.h"

#include <algorithm>

namespace DudovoziClient {

bool numbersOnly(const Napi::CallbackInfo& info, size_t count) {
  if (info.Length() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!info[i].IsNumber()) return false;
  }
  return true;
}

void TrackWorker::logId(const std::string& step, const std::string& message) {
  context->getLogger()->Log(INFO, step + "(" + std::to_string(trackId) + ")", message);
}

void TrackWorker::logPlain(const std::string& step, const std::string& message) {
  context->getLogger()->Log(INFO, step, message);
}

void TrackWorker::prepareGuestMode(const std::string& timingLine) {
  std::shared_ptr<dudovozi::client> client = context->getClientManager()->getClient();
  if (!client) return;
  const GuestSwitch outcome = switchGuestModeOn(*client);
  if (outcome.tookMs >= 0) logPlain("Execute", timingLine + std::to_string(outcome.tookMs) + "ms");
}

TrackBytes readWholeTrack(ReaderTable& table, long long trackId, int64_t totalBytes) {
  TrackBytes bytes;
  if (totalBytes < 0) throw std::runtime_error("Unable to get track bytes.");
  // The read ends where the download ends (the SDK keeps only a body that is
  // the whole track), never at a length the service announced: a size probe
  // may give the length of a coded body, or simply a wrong one.
  for (;;) {
    // One byte past the limit tells a longer track from one of exactly 1 GiB.
    const int64_t piece = std::min(kReadPiece, kMaxTrackBytes + 1 - bytes.count);
    bytes.data.resize(static_cast<size_t>(bytes.count + piece));
    const int64_t n = table.getTrackBytes(trackId, bytes.data.data() + bytes.count, bytes.count, piece);
    if (n < 0) {
      bytes.data.clear();
      bytes.count = n;
      return bytes;
    }
    bytes.count += n;
    if (bytes.count > kMaxTrackBytes) throw std::runtime_error("Track is larger than 1 GiB");
    if (n < piece) break;  // the end of the track
  }
  bytes.data.resize(static_cast<size_t>(bytes.count));
  return bytes;
}

}  // namespace DudovoziClient
