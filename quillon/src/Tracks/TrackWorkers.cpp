/*
 * Gives track workers their argument check, log lines, guest-mode switch and file read.
 * prepareGuestMode blocks its thread until the SDK's callback marks the record done or the bound
 * passes. readWholeTrack then fetches the bytes with a single table call into a buffer sized from
 * the total it is given.
 */
#include "TrackWorkers.h"

#include "QueryCallbacks.h"
#include "SecretsManager.h"

namespace DudovoziClient {

namespace {
// The SDK bounds its own switch at 30 s and reports before it returns; a
// switch that returned without a report (the client is stopping) must not
// hold the call for ever.
constexpr std::chrono::seconds kGuestReportBound{35};
}  // namespace

bool numbersOnly(const Napi::CallbackInfo& info, size_t count) {
  if (info.Length() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!info[i].IsNumber()) return false;
  }
  return true;
}

void throwTypeError(Napi::Env env, const char* text) { throw Napi::TypeError::New(env, text); }

void TrackWorker::logId(const std::string& step, const std::string& message) {
  context->getLogger()->Log(INFO, step + "(" + std::to_string(trackId) + ")", message);
}

void TrackWorker::logPlain(const std::string& step, const std::string& message) {
  context->getLogger()->Log(INFO, step, message);
}

void TrackWorker::prepareGuestMode(const std::string& timingLine) {
  std::shared_ptr<dudovozi::client> client = context->getClientManager()->getClient();
  // With guest mode already on, no timing line is logged.
  if (!client || client->isGuestModeEnabled()) return;
  const auto started = std::chrono::steady_clock::now();
  GuestClientCallbackData record;
  client->enableGuestMode(DudovoziSecrets::SecretsManager::getClientSecret(), &record, dudovozi_guest_client_callback);
  {
    std::unique_lock<std::mutex> lock(record.mutex);
    // The predicate covers spurious wake-ups and a report that came before the wait began.
    record.cv.wait_for(lock, kGuestReportBound, [&] { return record.done; });
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logPlain("Execute", timingLine + std::to_string(took.count()) + "ms");
}

TrackBytes readWholeTrack(ReaderTable& table, long long trackId, int totalBytes) {
  TrackBytes bytes;
  if (totalBytes < 0) throw std::runtime_error("Unable to get track bytes.");
  bytes.data.resize(static_cast<size_t>(totalBytes));
  // An empty track never reaches the table. Otherwise the count is the table's answer, which can
  // be negative.
  bytes.count = totalBytes == 0 ? 0 : table.getTrackBytes(trackId, bytes.data.data(), 0, totalBytes);
  return bytes;
}

}  // namespace DudovoziClient
