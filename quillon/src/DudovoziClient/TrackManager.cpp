/*
 * Opens, reads and closes track readers through a client whose load reports may arrive on other
 * threads. addTrack puts an entry in the table before it asks for a reader; the load callback
 * stores reports through updateTrack and wakes the waiters, and getTrackBytes then reads with the
 * stored handle. Openings and reads keep their entry with a Hold; a release that meets a held
 * entry leaves the closing to the holder, and the sweep passes it by. After a wait, comparing
 * entry pointers tells whether the same opening is still in the table.
 */
#include "TrackManager.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "SentryManager.h"

namespace load = dudovozi::load;

// Capacity starts at 0 and is not fixed, so addTrack and getTrackBytes throw until updateMaxTracks
// has fetched a positive limit from the capacity source.
const ReaderTable::Kind ReaderTable::kSignedIn{"TrackManager", 0, false, true, false, 20, true, false,
                                               "Setting max tracks to: ", false};
// The capacity is fixed at 8, so updateMaxTracks returns 8 without asking the capacity source,
// which GuestTrackManager passes as null.
const ReaderTable::Kind ReaderTable::kGuest{"GuestTrackManager", 8, true, true, false, 20, true, true,
                                            "Setting max tracks to: ", false};
// A locker download is the whole point of its opening: the caller learns
// whether the track is kept, not only that it started.
const ReaderTable::Kind ReaderTable::kOffline{"OfflineTrackManager", 0, false, false, true, 30, false, false,
                                              "Setting max offline tracks to: ", true};

std::string getStatusName(load::status status) {
  switch (status) {
    case load::FullyLoaded: return "FullyLoaded";
    case load::DownloadProgress: return "DownloadProgress";
    case load::LoginRequired: return "LoginRequired";
    case load::UpdatingUser: return "UpdatingUser";
    case load::CantConnect: return "CantConnect";
    case load::OutOfMemory: return "OutOfMemory";
    case load::TooManyTracksOpen: return "TooManyTracksOpen";
    case load::DiskError: return "DiskError";
    case load::UnknownTrack: return "UnknownTrack";
    case load::DownloadError: return "DownloadError";
    case load::LockerFull: return "LockerFull";
    case load::AnotherDeviceIsPlaying: return "AnotherDeviceIsPlaying";
    case load::Cancelled: return "Cancelled";
  }
  return "Unknown status";
}

// userData is the table that addTrack passed as `this` to openReader, so the table has to outlive
// the reports still to come. One function serves every kind, because what differs between them is
// read from the table's Kind.
void dudovozi_load_callback_internal(dudovozi::client*, void* userData, int64_t trackId, load::status status,
                                     int totalBytes, int downloadedBytes, void* reader) {
  if (userData == nullptr) return;
  // Runs on the client's threads: nothing may escape into them.
  try {
    static_cast<ReaderTable*>(userData)->updateTrack(reader, status, trackId, totalBytes, downloadedBytes);
  } catch (const std::exception& error) {
    SentryManager::captureException(error, __FILE__, __LINE__);
  } catch (...) {
  }
}

namespace {

// An entry that has had no report yet has an empty status and counts as not readable, the same as
// a failed load. Callers that must tell the two apart check the status first, as reuse in addTrack
// does.
bool readable(const std::optional<load::status>& status) {
  return status && (*status == load::FullyLoaded || *status == load::DownloadProgress);
}

}  // namespace

// The sweep thread is started in the body, when every member is already constructed, since its
// first sweep uses the locks, the map and the client source at once.
ReaderTable::ReaderTable(const Kind& tableKind, Logger& tableLogger, TrackClientSource clientSource,
                         CapacitySource capacitySource, dudovozi::loadCallback callback,
                         std::chrono::milliseconds idle, std::chrono::milliseconds period)
    : kind(tableKind),
      maxTracks(tableKind.initialCapacity),
      logger(tableLogger),
      clients(std::move(clientSource)),
      capacity(std::move(capacitySource)),
      loadCallback(callback),
      idleAge(idle),
      sweepPeriod(period) {
  log(INFO, kind.name, std::string("Initialized ") + kind.name + " with max tracks: " + std::to_string(maxTracks));
  if (kind.cleanupThread) startCleanupTask();
}

ReaderTable::~ReaderTable() {
  log(INFO, std::string("~") + kind.name, std::string("Destroying ") + kind.name);
  // The thread is joined before the members it uses are destroyed; destroying a std::thread that
  // is still joinable would end the process. Readers still open are not released here, that is
  // what clearTracks(true) does.
  stopCleanupTask();
}

void ReaderTable::log(LogLevel level, const std::string& caller, const std::string& message) {
  logger.Log(level, ExtractClassNameAndMethodName(caller), message);
}

// withId("addTrack", 42) gives "addTrack(42)", the caller text that ties the log lines of one
// track together.
std::string ReaderTable::withId(const char* operation, long long trackId) {
  return std::string(operation) + "(" + std::to_string(trackId) + ")";
}

// Returns a shared pointer, so the entry stays valid for the caller even when another thread takes
// it out of the table. Being found once does not mean it is still listed later: callers that
// waited call find again and compare the pointers.
ReaderTable::EntryPtr ReaderTable::find(long long trackId) {
  std::lock_guard<std::mutex> hold(tracksLock);
  auto it = openTracks.find(trackId);
  return it == openTracks.end() ? nullptr : it->second;
}

std::shared_ptr<TrackClient> ReaderTable::requireClient() {
  std::shared_ptr<TrackClient> client = clients();
  if (!client) throw std::runtime_error("Client is not initialized");
  return client;
}

// `report` chooses whether Sentry hears of the failure; the throw happens either way. file and
// line come from the caller, so the Sentry record points at the failing check and not at this
// helper.
void ReaderTable::fail(const std::string& text, bool report, const char* file, int line) {
  std::runtime_error error(text);
  if (report) SentryManager::captureException(error, file, line);
  throw error;
}

void ReaderTable::failLoad(const std::optional<load::status>& status) {
  // The causes a user can do something about are named; the rest keep the
  // table's own text.
  if (status == load::DiskError) fail(kTrackDiskErrorText, false, __FILE__, __LINE__);
  fail("Track reader not found or wrong status", false, __FILE__, __LINE__);
}

// Refreshes the limit from the client. Open entries are left alone here; the new limit is looked
// at when the next track is added.
int ReaderTable::updateMaxTracks() {
  if (kind.capacityFixed) return static_cast<int>(maxTracks.load());
  // A table without a capacity source is treated like one without a client: both give -1, which
  // becomes a limit of 0 below.
  const int limit = capacity ? capacity() : -1;
  if (limit < 0) {
    maxTracks = 0;
    return 0;
  }
  log(INFO, "updateMaxTracks", kind.capacityLine + std::to_string(limit));
  maxTracks = static_cast<uint64_t>(limit);
  return limit;
}

// Runs in four steps: reuse an entry that already has a report, make room, enter the new entry,
// then open and wait. globalLock is kept from the second step to the return, so openings in one
// table run one after another and neither the sweep nor clearTracks can run between the steps.
TrackReport ReaderTable::addTrack(long long trackId) {
  const std::string caller = withId("addTrack", trackId);
  log(INFO, caller, "Adding track");
  // Deferred because the kind decides whether the lock is taken before or after the check for
  // reuse.
  std::unique_lock<std::mutex> global(globalLock, std::defer_lock);
  auto takeGlobal = [&] {
    log(INFO, caller, "Requesting global lock");
    global.lock();
    log(INFO, caller, "Got global lock");
  };
  // Gives a report only for an entry whose load is running or complete. An entry still without a
  // status gives nothing, and the caller goes on to find that same entry further down and wait for
  // its report.
  auto reuse = [&]() -> std::optional<TrackReport> {
    EntryPtr entry = find(trackId);
    if (!entry) return std::nullopt;
    std::optional<TrackReport> report;
    {
      std::lock_guard<std::mutex> hold(updateLock);
      if (entry->report.status) report = entry->report;
    }
    // A load that failed is over: asking again is a new download, not the
    // old failure once more.
    if (report && !readable(report->status)) {
      log(INFO, caller, "Track failed to load (" + getStatusName(*report->status) + "), opening it again");
      // The failed entry has to leave the table first; otherwise its old status would make the
      // code below skip openReader and return the failure again.
      releaseTrackReaderInternal(trackId);
      return std::nullopt;
    }
    if (report) {
      touchTrack(trackId);
      log(INFO, caller, "Track already added returning track");
    }
    return report;
  };

  if (kind.reuseUnderGlobalLock) {
    takeGlobal();
    // Checked with the lock held, so a call that waited here for another opening of the same track
    // sees its result instead of starting over.
    if (auto report = reuse()) return *report;
  } else {
    if (kind.zeroCapacityFails && maxTracks == 0) {
      log(WARNING, caller, "Maximum number of tracks is 0");
      fail("Maximum number of tracks is 0", true, __FILE__, __LINE__);
    }
    if (auto report = reuse()) return *report;
    takeGlobal();
  }
  log(INFO, caller, "Checking if we have reached maximum number of tracks");

  size_t count;
  {
    std::lock_guard<std::mutex> hold(tracksLock);
    count = openTracks.size();
  }
  // With a limit of 8 and 8 entries open, one entry is released and the new one brings the count
  // back to 8. A call releases at most one entry to make room.
  if (count >= maxTracks) {
    log(INFO, caller, "Reached maximum number of tracks, releasing oldest unlocked track");
    log(INFO, caller, "Maxium number of tracks: " + std::to_string(maxTracks));
    std::string order = "Track order list: ";
    for (long long id : getAllOpenTrackIds()) order += std::to_string(id) + ", ";
    log(INFO, caller, order);
    long long victim = getOldestUnlockedTrackId();
    // Every entry may be held by a read for the moment, so the search is repeated after each 100
    // ms sleep. Ten rounds are slept through and the eleventh throws, which bounds the wait at
    // about one second.
    for (int round = 1; victim == -1; ++round) {
      if (round > 10) fail("Waiting for oldest unlocked track never stops", true, __FILE__, __LINE__);
      log(INFO, caller, "Waiting for oldest unlocked track");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      victim = getOldestUnlockedTrackId();
      if (victim == -1) log(INFO, caller, "Waiting for oldest unlocked track Iteration: " + std::to_string(round));
    }
    log(INFO, caller, "Releasing oldest unlocked track with ID: " + std::to_string(victim));
    // The reader is released before the new one is asked for. Should a read take hold of the
    // victim after it was picked, the entry still leaves the table and the read closes the reader
    // at its end.
    releaseTrackReaderInternal(victim);
  }

  EntryPtr entry;
  {
    std::lock_guard<std::mutex> hold(tracksLock);
    auto it = openTracks.find(trackId);
    // The entry has to be in the table before openReader is called, because updateTrack turns away
    // reports for unknown tracks and the first one may come during that call. Finding one here
    // means that another call entered it after the reuse check, or that it has no report yet.
    if (it == openTracks.end()) {
      log(INFO, caller, "Adding new track.");
      entry = std::make_shared<TrackInfo>();
      // loadStarted is the start from which updateTrack measures the download time, so it is set
      // before the client is asked.
      entry->lastUsed = entry->loadStarted = Clock::now();
      entry->report.trackId = trackId;
      openTracks.emplace(trackId, entry);
      trackOrder.push_front(trackId);
    } else {
      entry = it->second;
    }
  }

  std::shared_ptr<TrackClient> client = requireClient();
  // The entry stays held through the whole opening, so neither an eviction
  // nor the sweep can take it while its first report is awaited.
  Hold held(*this, entry, client.get());

  bool asked;
  {
    // updateLock is held just for this look and must be free again before openReader: the client
    // may report on this very thread, and updateTrack would then block on a lock its own thread
    // holds.
    std::lock_guard<std::mutex> hold(updateLock);
    asked = entry->report.status.has_value();
  }
  if (!asked) client->openReader(loadCallback, this, trackId);

  // Fetching the condition after openReader loses nothing. A report that came already is seen by
  // the predicate, which wait_for tests before it sleeps.
  std::shared_ptr<std::condition_variable_any> condition = getConditionVariable(trackId);
  log(INFO, caller, "Waiting for track reader");
  std::unique_lock<std::mutex> update(updateLock);
  bool gone = false;
  const bool reported =
      condition->wait_for(update, std::chrono::seconds(kind.firstReportWaitSeconds), [&] {
        // Pointers are compared, not only the id, since the track may have been released and
        // entered again while this thread slept. That newer entry belongs to another call.
        if (find(trackId) != entry) {
          gone = true;
          return true;
        }
        return entry->report.status.has_value();
      });
  if (gone) {
    // Unlocked first, so that the Sentry report in fail does not keep the client's threads waiting
    // in updateTrack.
    update.unlock();
    fail("Track not found", true, __FILE__, __LINE__);
  }
  if (!reported) {
    // The entry stays in the table after a timeout, so a late report can still fill it in for a
    // later call.
    update.unlock();
    fail("Timeout occurred while waiting for track reader in addTrack", true, __FILE__, __LINE__);
  }
  // Each report starts a fresh wait, so a slow download may take any total time as long as no gap
  // reaches the limit. For the offline table that is 30 seconds between reports, not 30 seconds in
  // all.
  while (kind.waitsForEnd && !gone && entry->report.status == load::DownloadProgress) {
    // Counting reports instead of comparing byte counts lets a report that repeats the same
    // numbers count as a sign of life. With 3 reports seen, the wait ends as soon as the counter
    // reads 4.
    const uint64_t seen = entry->reports;
    condition->wait_for(update, std::chrono::seconds(kind.firstReportWaitSeconds), [&] {
      if (find(trackId) != entry) gone = true;
      return gone || entry->reports != seen;
    });
    if (!gone && entry->reports == seen) {
      update.unlock();
      fail("Timeout occurred while waiting for track reader in addTrack", true, __FILE__, __LINE__);
    }
  }
  if (gone) {
    update.unlock();
    fail("Track not found", true, __FILE__, __LINE__);
  }
  TrackReport report = entry->report;
  update.unlock();
  log(INFO, caller, "Got track reader");
  return report;
}

void ReaderTable::updateTrack(void* reader, load::status status, long long trackId, int totalBytes,
                              int downloadedBytes) {
  const std::string caller = withId("updateTrack", trackId);
  log(status == load::DownloadProgress ? VERBOSE : INFO, caller,
      "Updating track with status " + getStatusName(status) + " total: " + std::to_string(totalBytes) +
          " downloaded: " + std::to_string(downloadedBytes));
  std::unique_lock<std::mutex> update(updateLock);
  // Looked up while updateLock is held. Removing an entry needs that lock too, so the entry found
  // here stays listed until the report is stored and the waiters are notified.
  EntryPtr entry = find(trackId);
  // A report for a track nobody is opening any more (released, evicted or
  // cleared) must not bring a closed reader back. Its reader was opened
  // for an entry that went before it was known, so nobody else will ever
  // close it: it goes now, or it would hold a reader slot until logout.
  // A reader other than the one an entry already has is such a reader too.
  if (!entry || (reader != nullptr && entry->report.reader != nullptr && entry->report.reader != reader)) {
    // The client is called without updateLock, so reports for other tracks are not held up while
    // this reader is closed.
    update.unlock();
    if (reader == nullptr) return;
    log(INFO, caller, "Closing a reader whose entry is gone");
    try {
      if (std::shared_ptr<TrackClient> client = clients()) client->releaseTrackReader(reader);
    } catch (const std::exception& error) {
      SentryManager::captureException(error, __FILE__, __LINE__);
    }
    return;
  }
  TrackReport& report = entry->report;
  report.reader = reader;
  report.status = status;
  report.totalBytes = totalBytes;
  report.downloadedBytes = downloadedBytes;
  ++entry->reports;
  // A nonzero duration marks the download as already measured, so further reports with equal byte
  // counts keep the first figure and do not log completion again.
  if (downloadedBytes == totalBytes && report.downloadDurationMs == 0) {
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - entry->loadStarted).count();
    // Just the guest kind sets reportsSlowDownloads. The limit itself is not slow: 30000 ms passes
    // quietly, 30001 ms is reported.
    if (kind.reportsSlowDownloads && elapsed > 30000) {
      const std::string text = "Download took longer than 30 seconds";
      SentryManager::logMessageWithExtraData(text, __FILE__, __LINE__, {{"trackId", ""}, {"duration", ""}});
      SentryManager::logMessage(text, __FILE__, __LINE__);
      log(INFO, caller, text);
    }
    report.downloadDurationMs = elapsed;
    log(INFO, caller, "Track download complete with duration: " + std::to_string(elapsed) + "ms");
  }
  getConditionVariable(trackId)->notify_all();
}

// Updates both measures of age together: lastUsed, which the sweep compares with idleAge, and the
// place in trackOrder, which decides eviction. Removing the id before pushing it to the front
// keeps it in the list once.
void ReaderTable::touchTrack(long long trackId) {
  std::lock_guard<std::mutex> hold(tracksLock);
  auto it = openTracks.find(trackId);
  if (it == openTracks.end()) return;
  it->second->lastUsed = Clock::now();
  trackOrder.remove(trackId);
  trackOrder.push_front(trackId);
}

// Walks trackOrder from its back, where the least recently used id stands, and returns -1 when no
// entry is free. The answer holds just for the moment, since the lock is given back at once.
long long ReaderTable::getOldestUnlockedTrackId() {
  log(VERBOSE, "getOldestUnlockedTrackId", "Getting oldest unlocked track ID");
  std::lock_guard<std::mutex> hold(tracksLock);
  for (auto it = trackOrder.rbegin(); it != trackOrder.rend(); ++it) {
    auto entry = openTracks.find(*it);
    if (entry == openTracks.end()) continue;
    // An entry's lock normally comes before tracksLock; try_lock may be used the other way round
    // because it never blocks. The calling thread must not hold an entry's lock itself, which is
    // why addTrack picks its victim before it creates its Hold.
    if (entry->second->lock.try_lock()) {
      entry->second->lock.unlock();
      return *it;
    }
  }
  return -1;
}

void ReaderTable::releaseTrackReader(long long trackId) {
  const std::string caller = withId("releaseTrackReader", trackId);
  log(VERBOSE, caller, "Releasing track reader");
  releaseTrackReaderInternal(trackId);
  log(VERBOSE, caller, "Released track reader");
}

void ReaderTable::releaseTrackReaderInternal(long long trackId) {
  const std::string caller = withId("releaseTrackReaderInternal", trackId);
  log(INFO, caller, "Releasing track reader");
  EntryPtr entry = find(trackId);
  if (!entry) return;
  log(INFO, caller, "Releasing internal track reader");
  // Fetched before anything changes: if the source throws, the entry stays in the table with its
  // reader.
  std::shared_ptr<TrackClient> client = clients();
  // Does not wait for the lock, because a read of a slow download may keep it for a long time.
  std::unique_lock<std::mutex> held(entry->lock, std::try_to_lock);
  if (held.owns_lock()) {
    void* reader;
    {
      std::lock_guard<std::mutex> update(updateLock);
      reader = entry->report.reader;
    }
    if (client) client->releaseTrackReader(reader);
  } else {
    // A read or an opening holds the entry and may still use its reader:
    // the holder lets it go when it is done.
    std::lock_guard<std::mutex> hold(tracksLock);
    entry->releasePending = true;
  }
  if (held.owns_lock()) held.unlock();
  // The entry leaves the table in both cases. A running read notices that at its next look at the
  // table and stops, and then its Hold closes the reader.
  forget(trackId, entry);
}

// Takes the entry out of the map and the order list and drops its condition variable, all under
// updateLock, so a waiter cannot miss the change between its check and its sleep. Waiters keep the
// condition alive through their own shared pointers.
void ReaderTable::forget(long long trackId, const EntryPtr& entry) {
  std::shared_ptr<std::condition_variable_any> condition;
  {
    std::lock_guard<std::mutex> update(updateLock);
    {
      std::lock_guard<std::mutex> hold(tracksLock);
      auto it = openTracks.find(trackId);
      // The same id may by now belong to a newer entry; that one and its waiters are left
      // untouched.
      if (it == openTracks.end() || it->second != entry) return;
      openTracks.erase(it);
      trackOrder.remove(trackId);
    }
    std::lock_guard<std::mutex> hold(conditionsLock);
    auto it = trackConditions.find(trackId);
    if (it != trackConditions.end()) {
      condition = it->second;
      trackConditions.erase(it);
    }
    // Waiters on this entry learn that it is gone instead of sleeping on.
    if (condition) condition->notify_all();
  }
}

// Blocks until the entry is free, so reads of one track run one at a time and wait for its
// opening. `entry` in the initialiser of lock is the member, filled first because it is declared
// earlier. client is a plain pointer: callers declare their shared pointer before the Hold, so it
// outlives the Hold.
ReaderTable::Hold::Hold(ReaderTable& owner, EntryPtr held, TrackClient* user)
    : table(owner), entry(std::move(held)), client(user), lock(entry->lock) {}

ReaderTable::Hold::~Hold() {
  lock.unlock();
  table.endHold(entry, client);
}

void ReaderTable::endHold(const EntryPtr& entry, TrackClient* client) {
  bool release;
  {
    std::lock_guard<std::mutex> hold(tracksLock);
    release = entry->releasePending;
    // Cleared together with the look at it, so another thread that was queued for the same entry
    // does not close the reader a second time when its own hold ends.
    entry->releasePending = false;
  }
  if (!release || client == nullptr) return;
  void* reader;
  {
    std::lock_guard<std::mutex> update(updateLock);
    reader = entry->report.reader;
  }
  client->releaseTrackReader(reader);
}

// Creates the condition on first use, so a waiter and a report share one object whichever comes
// first.
std::shared_ptr<std::condition_variable_any> ReaderTable::getConditionVariable(long long trackId) {
  std::lock_guard<std::mutex> hold(conditionsLock);
  auto it = trackConditions.find(trackId);
  if (it != trackConditions.end()) return it->second;
  log(INFO, withId("getConditionVariable", trackId), "Creating condition variable for track");
  auto condition = std::make_shared<std::condition_variable_any>();
  trackConditions.emplace(trackId, condition);
  return condition;
}

// The ids come in order of use, the most recently used first.
std::vector<long long> ReaderTable::getAllOpenTrackIds() {
  log(INFO, "getAllOpenTrackIds", "Getting all open track IDs");
  std::lock_guard<std::mutex> hold(tracksLock);
  return {trackOrder.begin(), trackOrder.end()};
}

int ReaderTable::getAllOpenTrackCount() {
  std::lock_guard<std::mutex> hold(tracksLock);
  return static_cast<int>(openTracks.size());
}

std::optional<TrackReport> ReaderTable::getTrack(long long trackId) {
  EntryPtr entry = find(trackId);
  if (!entry) return std::nullopt;
  // The track may be removed between the lookup and this lock; the caller then still gets its last
  // report.
  std::lock_guard<std::mutex> update(updateLock);
  return entry->report;
}

// With releaseReaders false the entries are dropped without a word to the client about their
// readers. Taking globalLock means waiting for an opening in progress, which can last as long as
// that opening waits for its reports.
void ReaderTable::clearTracks(bool releaseReaders) {
  log(INFO, "clearTracks", "Clearing tracks");
  std::lock_guard<std::mutex> global(globalLock);
  std::vector<std::pair<long long, EntryPtr>> entries;
  {
    std::lock_guard<std::mutex> hold(tracksLock);
    // Works on a copy of the entries, so tracksLock is not held during the calls into the client.
    entries.assign(openTracks.begin(), openTracks.end());
  }
  if (releaseReaders) {
    std::shared_ptr<TrackClient> client = clients();
    for (auto& [id, entry] : entries) {
      log(INFO, "clearTracks", "Clearing track " + std::to_string(id));
      std::unique_lock<std::mutex> held(entry->lock, std::try_to_lock);
      if (!held.owns_lock()) {
        std::lock_guard<std::mutex> hold(tracksLock);
        entry->releasePending = true;
        continue;
      }
      void* reader;
      {
        std::lock_guard<std::mutex> update(updateLock);
        reader = entry->report.reader;
      }
      if (client) client->releaseTrackReader(reader);
    }
  }
  std::vector<std::shared_ptr<std::condition_variable_any>> conditions;
  {
    std::lock_guard<std::mutex> update(updateLock);
    {
      std::lock_guard<std::mutex> hold(tracksLock);
      // Emptied while updateLock is held, so threads waiting for a report wake from the
      // notification below, find their entry gone and give up.
      openTracks.clear();
      trackOrder.clear();
    }
    std::lock_guard<std::mutex> hold(conditionsLock);
    for (auto& [id, condition] : trackConditions) condition->notify_all();
  }
}

// Blocks until numBytes are copied or the client says the track is complete. It returns the bytes
// copied, 0 for a track that is not open, or a negative number for a read error; a failed load
// throws instead.
int64_t ReaderTable::getTrackBytes(long long trackId, void* destination, int64_t positionBytes, int64_t numBytes) {
  const std::string caller = withId("getTrackBytes", trackId);
  log(INFO, caller,
      "Getting track bytes with positionBytes: " + std::to_string(positionBytes) +
          " numBytes: " + std::to_string(numBytes));
  if (maxTracks == 0) {
    log(WARNING, caller, "Maximum number of tracks is 0");
    fail("Maximum number of tracks is 0", true, __FILE__, __LINE__);
  }
  EntryPtr entry = find(trackId);
  if (!entry) return 0;
  std::shared_ptr<TrackClient> client = requireClient();
  Hold held(*this, entry, client.get());
  // Done once the hold is gained, so time spent queuing behind another read does not make the
  // entry look idle.
  touchTrack(trackId);

  // The entry is still in the table (not released under the read), and its
  // report: read together under updateLock.
  auto current = [&](TrackReport& report) {
    // Removal needs updateLock as well, so the copied report and the answer whether the entry is
    // still listed belong to the same moment.
    std::lock_guard<std::mutex> update(updateLock);
    report = entry->report;
    return find(trackId) == entry;
  };

  TrackReport report;
  bool present = current(report);
  if (present && report.reader == nullptr) {
    log(INFO, caller, "Waiting for track reader");
    std::shared_ptr<std::condition_variable_any> condition = getConditionVariable(trackId);
    std::unique_lock<std::mutex> update(updateLock);
    // The entry can still be without a reader here, for example after an opening that timed out. A
    // report gets 50 ms to bring one; the wait gives up updateLock meanwhile, so updateTrack can
    // store it.
    condition->wait_for(update, std::chrono::milliseconds(50), [&] {
      if (find(trackId) != entry) {
        log(INFO, caller, "Track not found");
        present = false;
        return true;
      }
      return entry->report.reader != nullptr;
    });
    report = entry->report;
  }
  if (!present) return 0;
  // Without a reader, a failed or absent status is answered with the text for its cause. A
  // readable status without a reader gets its own text below.
  if (report.reader == nullptr && !readable(report.status)) failLoad(report.status);
  log(INFO, caller, "Got track reader");
  if (report.reader == nullptr) fail("Track reader not found", false, __FILE__, __LINE__);
  log(INFO, caller, "Getting track bytes");

  bool complete = false;
  int64_t copied = 0;
  int64_t offset = 0;
  constexpr int64_t kClientLimit = std::numeric_limits<int>::max();
  char* bytes = static_cast<char*>(destination);
  while (offset < numBytes && !complete) {
    // A download that stopped (error, cancel) or a reader released under
    // the read would otherwise be polled for ever.
    if (!current(report)) fail("Track reader not found", false, __FILE__, __LINE__);
    if (!readable(report.status)) failLoad(report.status);
    log(VERBOSE, caller,
        "Gettings bytes from position: " + std::to_string(offset) + " chunkSize: " + std::to_string(numBytes - offset));
    const int64_t at = positionBytes + offset;
    if (at > kClientLimit) return -1;
    // Keeps position plus length within what an int can hold. From position 2147483000 with 1000
    // bytes wanted, 647 are left up to 2147483647, so the piece is 647.
    const int piece = static_cast<int>(std::min(numBytes - offset, kClientLimit - at));
    const int n = client->getTrackBytes(report.reader, bytes + offset, static_cast<int>(at), piece, &complete);
    log(VERBOSE, caller, "Got track bytes: " + std::to_string(n));
    // -2 leaves offset as it is, so the same range is asked for again after 10 ms. When the client
    // set complete along with it, the pause is skipped and the loop ends.
    if (n == -2) {
      if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Any other negative answer goes to the caller unchanged, even when earlier pieces were
    // copied.
    if (n < 0) return n;
    copied += n;
    offset += n;
  }
  log(INFO, caller, "Got track bytes: " + std::to_string(copied));
  // Less than numBytes means the client reported the track complete. If 1000 bytes are wanted and
  // the client gives 600 and then 400, the result is 1000.
  return copied;
}

void ReaderTable::reportPosition(long long trackId, int position) {
  log(VERBOSE, withId("reportPosition", trackId), "Reporting position");
  EntryPtr entry = find(trackId);
  if (!entry) return;
  // A position report counts as use, so a track that is playing from bytes read earlier does not
  // become idle while its reports keep coming.
  touchTrack(trackId);
  void* reader;
  {
    std::lock_guard<std::mutex> update(updateLock);
    reader = entry->report.reader;
  }
  if (std::shared_ptr<TrackClient> client = clients()) client->reportPosition(reader, position);
}

// No clean-up thread may be running when this is called, because assigning to a std::thread that
// is still joinable ends the process. The flag is set before the thread starts, since the loop in
// cleanupTask tests it first.
void ReaderTable::startCleanupTask() {
  log(INFO, "startCleanupTask", "Starting cleanup task");
  cleanupRunning = true;
  cleanupThread = std::thread([this] { cleanupTask(); });
}

void ReaderTable::stopCleanupTask() {
  log(INFO, "stopCleanupTask", "Stopping cleanup task");
  if (!cleanupRunning) return;
  {
    // The flag changes under cleanupLock so that the clean-up thread cannot miss the notification
    // between its check and its sleep. That thread keeps the lock during a sweep, so stopping
    // waits for a running sweep to finish.
    std::lock_guard<std::mutex> hold(cleanupLock);
    cleanupRunning = false;
  }
  cleanupCondition.notify_all();
  // Joined with cleanupLock free again, because the thread needs that lock to wake from its wait
  // and leave the loop.
  if (cleanupThread.joinable()) cleanupThread.join();
}

void ReaderTable::cleanupTask() {
  std::unique_lock<std::mutex> running(cleanupLock);
  while (cleanupRunning) {
    try {
      sweep();
    } catch (const std::exception& error) {
      // The guest client is gone while guest mode is off; the sweep tries
      // again next period instead of ending the thread (and the process).
      SentryManager::captureException(error, __FILE__, __LINE__);
    } catch (...) {
    }
    // The period counts from the end of a sweep, and the first sweep comes right at the start. A
    // stop ends the wait early.
    cleanupCondition.wait_for(running, sweepPeriod, [this] { return !cleanupRunning; });
  }
}

void ReaderTable::sweep() {
  std::lock_guard<std::mutex> global(globalLock);
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<long long, EntryPtr>> idle;
  {
    std::lock_guard<std::mutex> hold(tracksLock);
    for (auto& [id, entry] : openTracks) {
      // With the default 60 s idle age and 10 s period, an unused entry goes roughly 60 to 70
      // seconds after its last use.
      if (now - entry->lastUsed >= idleAge) idle.emplace_back(id, entry);
    }
  }
  // Returning here means the client source, which may throw, is not asked when there is nothing to
  // release.
  if (idle.empty()) return;
  std::shared_ptr<TrackClient> client = clients();
  for (auto& [id, entry] : idle) {
    // A held entry is in use (a long read of a slow download): its reader
    // stays until the holder is done.
    std::unique_lock<std::mutex> held(entry->lock, std::try_to_lock);
    if (!held.owns_lock()) continue;
    log(INFO, withId("cleanupTask", id), "Releasing track reader due to inactivity");
    void* reader;
    {
      std::lock_guard<std::mutex> update(updateLock);
      reader = entry->report.reader;
    }
    if (client) client->releaseTrackReader(reader);
    held.unlock();
    std::lock_guard<std::mutex> update(updateLock);
    std::lock_guard<std::mutex> hold(tracksLock);
    auto it = openTracks.find(id);
    // releaseTrackReader does not take globalLock, so the entry may have left the table while its
    // reader was being closed.
    if (it != openTracks.end() && it->second == entry) {
      openTracks.erase(it);
      trackOrder.remove(id);
    }
  }
}
