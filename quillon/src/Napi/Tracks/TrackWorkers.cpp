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
  while (bytes.count < totalBytes) {
    const int64_t piece = std::min(kReadPiece, totalBytes - bytes.count);
    if (bytes.count + piece > kMaxTrackBytes) throw std::runtime_error("Track is larger than 1 GiB");
    bytes.data.resize(static_cast<size_t>(bytes.count + piece));
    const int64_t n = table.getTrackBytes(trackId, bytes.data.data() + bytes.count, bytes.count, piece);
    if (n < 0) {
      bytes.data.clear();
      bytes.count = n;
      return bytes;
    }
    bytes.count += n;
    if (n < piece) break;  // the track ended before the claimed length
  }
  bytes.data.resize(static_cast<size_t>(bytes.count));
  return bytes;
}

}  // namespace DudovoziClient
