#pragma once
// Tables of open track readers: track id -> the client's reader handle and
// the last load report. Opening waits for the first report; a full table
// releases its least recently used entry that nobody holds. One class serves
// the signed-in, guest and offline tables; their differences are a Kind.
//
// Threads: addTrack, getTrackBytes and reportPosition run on worker threads,
// load reports on the client's threads, release and listing on any thread,
// the sweep on the table's own clean-up thread.
//
// Locks, in the order they may be taken: cleanupLock, globalLock, an entry's
// lock, updateLock, tracksLock, conditionsLock. updateLock guards every
// entry's report fields and is the lock the waits sleep on, so a report is
// never lost between a waiter's check and its sleep; reports take nothing
// but updateLock and the two short container locks, so they always reach a
// waiter that holds the global and entry locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AddonFileLogger.h"
#include "TrackClient.h"
#include "dudovozi/track_asset.h"

// What a read of a track whose download could not be written says: the one
// cause of a failed load that the user can mend.
constexpr const char* kTrackDiskErrorText = "The track could not be written to disk (is the disk full?)";

// The log name of a load status; "Unknown status" for any other value.
std::string getStatusName(dudovozi::load::status status);

// What a caller learns of an open track: a copy taken under the table's lock.
struct TrackReport {
  void* reader = nullptr;
  std::optional<dudovozi::load::status> status;
  long long trackId = 0;
  int64_t totalBytes = 0;
  int64_t downloadedBytes = 0;
  long long downloadDurationMs = 0;
};

class ReaderTable {
 public:
  struct Kind {
    const char* name;             // "TrackManager", log caller of the constructor
    uint64_t initialCapacity;     // kept for life when capacityFixed
    bool capacityFixed;
    bool zeroCapacityFails;       // "Maximum number of tracks is 0" before any open
    bool reuseUnderGlobalLock;    // the offline table checks for reuse after taking globalLock
    int firstReportWaitSeconds;
    bool cleanupThread;
    bool reportsSlowDownloads;
    const char* capacityLine;     // "Setting max tracks to: "
    // The opening returns at the end of the download (complete or failed)
    // rather than at its first report; a download that reports nothing for
    // firstReportWaitSeconds times out.
    bool waitsForEnd = false;
  };
  static const Kind kSignedIn;
  static const Kind kGuest;
  static const Kind kOffline;

  using Clock = std::chrono::steady_clock;

  struct TrackInfo {
    Clock::time_point lastUsed;
    Clock::time_point loadStarted;
    TrackReport report;             // guarded by updateLock
    uint64_t reports = 0;           // guarded by updateLock: reports received so far
    std::mutex lock;                // held while the entry is in use; a held entry is never released
    bool releasePending = false;    // guarded by tracksLock: released while held; the holder lets the reader go
  };

  ReaderTable(const Kind& kind, Logger& logger, TrackClientSource clients, CapacitySource capacity,
              dudovozi::loadCallback loadCallback, std::chrono::milliseconds idleAge = std::chrono::seconds(60),
              std::chrono::milliseconds sweepPeriod = std::chrono::seconds(10));
  virtual ~ReaderTable();
  ReaderTable(const ReaderTable&) = delete;
  ReaderTable& operator=(const ReaderTable&) = delete;

  int updateMaxTracks();
  uint64_t getMaxTracks() const { return maxTracks.load(); }

  // A copy of the entry once it has a status (whatever status). Throws
  // std::runtime_error with the texts of the table's failures.
  TrackReport addTrack(long long trackId);
  void updateTrack(void* reader, dudovozi::load::status status, long long trackId, int totalBytes,
                   int downloadedBytes);
  void touchTrack(long long trackId);
  long long getOldestUnlockedTrackId();
  void releaseTrackReader(long long trackId);
  void releaseTrackReaderInternal(long long trackId);
  std::shared_ptr<std::condition_variable_any> getConditionVariable(long long trackId);
  std::vector<long long> getAllOpenTrackIds();
  int getAllOpenTrackCount();
  void clearTracks(bool releaseReaders);
  // The entry's report, or nothing when the track is not open.
  std::optional<TrackReport> getTrack(long long trackId);

  // Counts are 64-bit here; the client's readers take 32-bit positions, so
  // bytes past 2 GiB are answered as an I/O error (-1).
  int64_t getTrackBytes(long long trackId, void* destination, int64_t positionBytes, int64_t numBytes);
  void reportPosition(long long trackId, int position);

  void startCleanupTask();
  void stopCleanupTask();

 private:
  using EntryPtr = std::shared_ptr<TrackInfo>;

  void log(LogLevel level, const std::string& caller, const std::string& message);
  static std::string withId(const char* operation, long long trackId);
  EntryPtr find(long long trackId);
  std::shared_ptr<TrackClient> requireClient();
  [[noreturn]] void fail(const std::string& text, bool report, const char* file, int line);
  // A read of a track whose load ended without its bytes.
  [[noreturn]] void failLoad(const std::optional<dudovozi::load::status>& status);
  // Holds an entry's lock for a scope; on leaving it runs endHold.
  struct Hold {
    Hold(ReaderTable& table, EntryPtr entry, TrackClient* client);
    ~Hold();
    ReaderTable& table;
    EntryPtr entry;
    TrackClient* client;
    std::unique_lock<std::mutex> lock;
  };

  // Ends a hold of the entry's lock: a release that came meanwhile lets the
  // reader go now.
  void endHold(const EntryPtr& entry, TrackClient* client);
  void forget(long long trackId, const EntryPtr& entry);
  void cleanupTask();
  void sweep();

  const Kind& kind;
  std::atomic<uint64_t> maxTracks;
  Logger& logger;
  TrackClientSource clients;
  CapacitySource capacity;
  dudovozi::loadCallback loadCallback;
  const std::chrono::milliseconds idleAge;
  const std::chrono::milliseconds sweepPeriod;

  std::list<long long> trackOrder;
  std::unordered_map<long long, EntryPtr> openTracks;
  std::map<long long, std::shared_ptr<std::condition_variable_any>> trackConditions;
  std::mutex tracksLock;
  std::mutex globalLock;
  std::mutex updateLock;
  std::mutex conditionsLock;

  std::thread cleanupThread;
  std::atomic<bool> cleanupRunning{false};
  std::condition_variable cleanupCondition;
  std::mutex cleanupLock;
};

// The load callbacks handed to the client; userData is the table.
void dudovozi_load_callback_internal(dudovozi::client* client, void* userData, int64_t trackId,
                                     dudovozi::load::status status, int totalBytes, int downloadedBytes,
                                     void* reader);
constexpr dudovozi::loadCallback dudovozi_sample_load_callback_internal = dudovozi_load_callback_internal;
constexpr dudovozi::loadCallback dudovozi_offline_load_callback_internal = dudovozi_load_callback_internal;

class TrackManager : public ReaderTable {
 public:
  TrackManager(Logger& logger, TrackClientSource clients, CapacitySource capacity)
      : ReaderTable(kSignedIn, logger, std::move(clients), std::move(capacity), dudovozi_load_callback_internal) {}
  using ReaderTable::ReaderTable;
};

class GuestTrackManager : public ReaderTable {
 public:
  GuestTrackManager(Logger& logger, TrackClientSource clients)
      : ReaderTable(kGuest, logger, std::move(clients), nullptr, dudovozi_sample_load_callback_internal) {}
};

class OfflineTrackManager : public ReaderTable {
 public:
  OfflineTrackManager(Logger& logger, TrackClientSource clients, CapacitySource capacity)
      : ReaderTable(kOffline, logger, std::move(clients), std::move(capacity),
                    dudovozi_offline_load_callback_internal) {}
};
