#include "TrackWorkers.h"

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

TrackBytes readWholeTrack(ReaderTable& table, long long trackId, int totalBytes) {
  TrackBytes bytes;
  if (totalBytes < 0) throw std::runtime_error("Unable to get track bytes.");
  bytes.data.resize(static_cast<size_t>(totalBytes));
  bytes.count = totalBytes == 0 ? 0 : table.getTrackBytes(trackId, bytes.data.data(), 0, totalBytes);
  return bytes;
}

}  // namespace DudovoziClient
