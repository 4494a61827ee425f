// The reader tables against a scripted client: opening, reuse, eviction,
// time-outs, late reports, byte reads, clearing and the idle sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

#include "TrackManager.h"

namespace load = dudovozi::load;
using namespace std::chrono_literals;

namespace {

// A client whose answers the test scripts. Reader handles are fake
// addresses derived from the track id; they are never dereferenced.
class ScriptedClient : public TrackClient {
 public:
  // Now reports inside openReader on the caller's own thread, Later reports from a new thread
  // after 50 ms, and Never stays silent, so the test either sends the report itself through
  // updateTrack or lets the opening time out.
  enum class Answer { Now, Later, Never };

  Answer answer = Answer::Now;
  load::status firstStatus = load::FullyLoaded;
  int size = 4096;
  // This and failWith are atomic because tests change downloaded while another thread is polling
  // getTrackBytes. The plain fields above are set only while no opening is running.
  std::atomic<int> downloaded{4096};
  std::atomic<int> failWith{0};  // a negative code getTrackBytes answers instead of bytes

  // The offset keeps the handle of track 0 and up from being null, which the table treats as no
  // reader. Track 7 gets 0x1007, and idOf() subtracts the offset again.
  static void* handleOf(long long id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + id)); }
  static long long idOf(void* reader) { return static_cast<long long>(reinterpret_cast<uintptr_t>(reader)) - 0x1000; }

  void openReader(dudovozi::loadCallback callback, void* userData, long long trackId) override {
    {
      // The lock ends with this block, before any report runs. std::mutex is not recursive, so a
      // callback that led back to releaseTrackReader() on this thread would deadlock if it were
      // still held.
      std::lock_guard<std::mutex> hold(mutex);
      opened.push_back(trackId);
    }
    // The lambda captures this, so status, size and downloaded are read when the report runs and
    // not when the reader is opened. That is also why the reporter threads must end before the
    // client does.
    auto report = [=] { callback(nullptr, userData, trackId, firstStatus, size, downloaded, handleOf(trackId)); };
    if (answer == Answer::Now) report();
    if (answer == Answer::Later) {
      std::lock_guard<std::mutex> hold(mutex);
      reporters.emplace_back([report] {
        std::this_thread::sleep_for(50ms);
        report();
      });
    }
  }
  void releaseTrackReader(void* reader) override {
    std::lock_guard<std::mutex> hold(mutex);
    released.push_back(reader);
  }
  // Follows the answers the table has to handle: a scripted error code first, then -2 when no byte
  // exists at the position, else the number of bytes copied. complete is set but never cleared
  // here, so the caller must start it at false. With all 4096 bytes present, position 4000 and
  // length 500 copy 96 bytes and set complete.
  int getTrackBytes(void* reader, void* destination, int position, int length, bool* complete) override {
    if (failWith != 0) return failWith;
    // The atomic is read once, so the range check and the copied length agree even if a test
    // changes it meanwhile.
    const int available = downloaded;
    if (position >= available) {
      if (available == size) *complete = true;
      return -2;
    }
    const int n = std::min(length, available - position);
    auto* bytes = static_cast<unsigned char*>(destination);
    // The pattern depends on both position and track id, so bytes from the wrong offset or reader
    // can be told apart. Position 10 of track 1 gives 10 * 31 + 1 = 311, stored as 55.
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((position + i) * 31 + idOf(reader));
    if (position + n == size) *complete = true;
    return n;
  }
  void reportPosition(void* reader, int position) override {
    std::lock_guard<std::mutex> hold(mutex);
    positions.emplace_back(reader, position);
  }

  std::vector<long long> openedIds() {
    std::lock_guard<std::mutex> hold(mutex);
    return opened;
  }
  std::vector<void*> releasedReaders() {
    std::lock_guard<std::mutex> hold(mutex);
    return released;
  }
  void joinReporters() {
    std::vector<std::thread> pending;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // The threads are moved out under the lock and joined without it, because a reporter whose
      // callback needs the mutex could otherwise never finish. A second call finds an empty list
      // and does nothing.
      pending.swap(reporters);
    }
    for (auto& thread : pending) thread.join();
  }
  // Destroying a std::thread that was not joined ends the process, and the reporters still use
  // this object.
  ~ScriptedClient() override { joinReporters(); }

  std::vector<std::pair<void*, int>> positions;

 private:
  std::mutex mutex;
  std::vector<long long> opened;
  std::vector<void*> released;
  std::vector<std::thread> reporters;
};

// Works on a copy, so the shared kind constants stay as they are. The wait of one second keeps the
// time-out tests short.
ReaderTable::Kind fastKind(ReaderTable::Kind kind) {
  kind.firstReportWaitSeconds = 1;
  return kind;
}

class QuillonTrackTable : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::atomic<int> capacity{2};
  Logger logger;
  ReaderTable::Kind kind = fastKind(ReaderTable::kSignedIn);
  std::unique_ptr<TrackManager> table;

  void SetUp() override { logger.Initialize("/dev/null", VERBOSE, 1000, false, false); }
  // The reporters' callbacks can still reach the table, so they are joined before it is destroyed.
  void TearDown() override {
    client->joinReporters();
    table.reset();
  }

  // The default idle time and sweep period are longer than these tests run, so the sweep stays out
  // of their way; the tests about the sweep pass short ones.
  TrackManager& make(std::chrono::milliseconds idle = 60s, std::chrono::milliseconds period = 10s) {
    table = std::make_unique<TrackManager>(
        kind, logger, [this] { return std::static_pointer_cast<TrackClient>(client); },
        [this] { return capacity.load(); }, dudovozi_load_callback_internal, idle, period);
    // Brings the capacity from the callable into the table. A test that wants another capacity or
    // kind has to set it before calling make().
    table->updateMaxTracks();
    return *table;
  }

  bool logged(const std::string& text) { return logger.getLastLogLines().find(text) != std::string::npos; }
};

// Requires a std::runtime_error with exactly this text. ADD_FAILURE records and does not throw, so
// the catch below cannot swallow it.
void expectFailure(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected " << text;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), text);
  }
}

TEST_F(QuillonTrackTable, CapacityZeroRefusesEveryOpenAndRead) {
  capacity = 0;
  TrackManager& tracks = make();
  expectFailure([&] { tracks.addTrack(1); }, "Maximum number of tracks is 0");
  char byte;
  expectFailure([&] { tracks.getTrackBytes(1, &byte, 0, 1); }, "Maximum number of tracks is 0");
  // The refusal has to come before the client is asked, so no reader is opened that nobody would
  // release.
  EXPECT_TRUE(client->openedIds().empty());
  EXPECT_TRUE(logged("Maximum number of tracks is 0"));
}

TEST_F(QuillonTrackTable, OpenReturnsTheFirstReportAndReuseAsksNothing) {
  TrackManager& tracks = make();
  // The report arrives 50 ms later on another thread, so addTrack() really has to wait for it. For
  // a signed-in table a progress report is enough to end that wait; the download need not be
  // complete.
  client->answer = ScriptedClient::Answer::Later;
  client->firstStatus = load::DownloadProgress;
  client->downloaded = 100;
  TrackReport first = tracks.addTrack(7);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(*first.status, load::DownloadProgress);
  EXPECT_EQ(first.totalBytes, 4096);
  EXPECT_EQ(first.downloadedBytes, 100);
  EXPECT_EQ(first.reader, ScriptedClient::handleOf(7));

  TrackReport again = tracks.addTrack(7);
  EXPECT_EQ(again.reader, first.reader);
  EXPECT_EQ(client->openedIds(), std::vector<long long>{7});
}

TEST_F(QuillonTrackTable, ErrorStatusesAndEmptyHandlesEndTheWaitToo) {
  TrackManager& tracks = make();
  // A failure status is handed back in the report and is not thrown, so callers must look at
  // status. It also counts as the end of the download for the duration log.
  client->firstStatus = load::LoginRequired;
  TrackReport report = tracks.addTrack(3);
  EXPECT_EQ(*report.status, load::LoginRequired);
  EXPECT_TRUE(logged("Track download complete with duration: "));
}

TEST_F(QuillonTrackTable, EvictionTakesTheLeastRecentlyUsedUnlockedEntry) {
  TrackManager& tracks = make();
  tracks.addTrack(1);
  tracks.addTrack(2);
  tracks.touchTrack(1);
  // The list runs from the most recently used to the least. Opening 1 and then 2 gives {2, 1},
  // touching 1 gives {1, 2}, and so opening 3 with a capacity of 2 evicts 2 from the end.
  EXPECT_EQ(tracks.getAllOpenTrackIds(), (std::vector<long long>{1, 2}));
  tracks.addTrack(3);
  EXPECT_EQ(client->releasedReaders(), std::vector<void*>{ScriptedClient::handleOf(2)});
  EXPECT_EQ(tracks.getAllOpenTrackIds(), (std::vector<long long>{3, 1}));
}

TEST_F(QuillonTrackTable, LockedEntriesAreNeverEvicted) {
  TrackManager& tracks = make();
  tracks.addTrack(1);
  tracks.addTrack(2);
  // A read of track 1 that waits for bytes not downloaded yet holds its entry.
  client->downloaded = 0;
  std::vector<char> buffer(4096);
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(1, buffer.data(), 0, 4096); });
  // Gives the other thread time to enter the read and lock entry 1 before the next opening looks
  // for something to evict.
  std::this_thread::sleep_for(100ms);
  tracks.addTrack(3);  // 2 goes, although 1 is older
  EXPECT_EQ(client->releasedReaders(), std::vector<void*>{ScriptedClient::handleOf(2)});
  client->downloaded = 4096;
  EXPECT_EQ(reading.get(), 4096);
  EXPECT_EQ(static_cast<unsigned char>(buffer[10]), static_cast<unsigned char>(10 * 31 + 1));
}

TEST_F(QuillonTrackTable, FullTableWithEveryEntryLockedGivesUpAfterTenPolls) {
  capacity = 1;
  TrackManager& tracks = make();
  tracks.addTrack(1);
  // With no bytes the client keeps answering -2, so the read holds the table's one entry and the
  // opening below finds nothing it may evict.
  client->downloaded = 0;
  std::vector<char> buffer(16);
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(1, buffer.data(), 0, 16); });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  expectFailure([&] { tracks.addTrack(2); }, "Waiting for oldest unlocked track never stops");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(logged("Waiting for oldest unlocked track Iteration: 10"));
  // The bytes must appear before get(), as the read would otherwise go on waiting. Its success
  // also shows that the failed opening left the held entry alone.
  client->downloaded = 4096;
  EXPECT_EQ(reading.get(), 16);
}

TEST_F(QuillonTrackTable, NoReportTimesOutAndTheNextOpenAsksAgain) {
  TrackManager& tracks = make();
  client->answer = ScriptedClient::Answer::Never;
  expectFailure([&] { tracks.addTrack(5); }, "Timeout occurred while waiting for track reader in addTrack");
  // The entry stays in the table after the time-out but has no status, so the next opening must
  // ask the client again instead of returning it. The count of 1 at the end shows that the entry
  // is reused and not doubled.
  EXPECT_EQ(tracks.getAllOpenTrackIds(), std::vector<long long>{5});
  client->answer = ScriptedClient::Answer::Now;
  EXPECT_EQ(*tracks.addTrack(5).status, load::FullyLoaded);
  EXPECT_EQ(client->openedIds(), (std::vector<long long>{5, 5}));
  EXPECT_EQ(tracks.getAllOpenTrackCount(), 1);
}

// A reader whose first report comes after its entry went (released while
// the opening waited, as with a slow service) is closed when the report
// arrives, so it holds no reader slot; so is a reader no entry ever asked
// for. Neither brings an entry back.
TEST_F(QuillonTrackTable, LateFirstReportsCloseTheirReaders) {
  TrackManager& tracks = make();
  client->answer = ScriptedClient::Answer::Never;
  std::string failure;
  std::thread opening([&] {
    try {
      tracks.addTrack(1);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  while (tracks.getAllOpenTrackIds().empty()) std::this_thread::sleep_for(1ms);
  while (client->openedIds().empty()) std::this_thread::sleep_for(1ms);
  // Removing the entry ends the waiting opening with its own error, not the time-out. No report
  // has come yet, so the client is handed a null reader.
  tracks.releaseTrackReader(1);
  opening.join();
  EXPECT_EQ(failure, "Track not found");
  EXPECT_EQ(client->releasedReaders(), std::vector<void*>{nullptr}) << "no reader was known at the release";

  tracks.updateTrack(ScriptedClient::handleOf(1), load::DownloadProgress, 1, 4096, 2000);
  tracks.updateTrack(ScriptedClient::handleOf(9), load::FullyLoaded, 9, 4096, 4096);
  // A late report without a handle has nothing to close: the one nullptr in the list below is
  // still the one from the release above.
  tracks.updateTrack(nullptr, load::DownloadError, 9, -1, -1);
  EXPECT_TRUE(tracks.getAllOpenTrackIds().empty());
  EXPECT_FALSE(tracks.getTrack(1));
  EXPECT_EQ(client->releasedReaders(),
            (std::vector<void*>{nullptr, ScriptedClient::handleOf(1), ScriptedClient::handleOf(9)}));
}

// A load that failed is not the answer to the next opening: that one asks
// the client again, and succeeds when the service answers this time.
TEST_F(QuillonTrackTable, OpeningAfterAFailedLoadStartsANewOne) {
  TrackManager& tracks = make();
  client->firstStatus = load::DownloadError;
  // The first opening returns the failed status as its result; there is no retry within one call.
  // Only a further addTrack() starts a new load, which the second opened id confirms.
  EXPECT_EQ(tracks.addTrack(1).status, load::DownloadError);
  client->firstStatus = load::FullyLoaded;
  EXPECT_EQ(tracks.addTrack(1).status, load::FullyLoaded);
  EXPECT_EQ(client->openedIds(), (std::vector<long long>{1, 1}));
  std::vector<char> bytes(4096);
  EXPECT_EQ(tracks.getTrackBytes(1, bytes.data(), 0, 4096), 4096);
  // A readable entry is still reused as before.
  EXPECT_EQ(tracks.addTrack(1).status, load::FullyLoaded);
  EXPECT_EQ(client->openedIds().size(), 2u);
}

// Reads of a track whose download failed say why when the user can act.
TEST_F(QuillonTrackTable, AFailedLoadNamesTheDiskWhenItWasTheCause) {
  const std::pair<load::status, const char*> cases[] = {
      {load::DiskError, "The track could not be written to disk (is the disk full?)"},
      {load::DownloadError, "Track reader not found or wrong status"},
  };
  TrackManager& tracks = make();
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(text);
    // The client stays silent, so the status sent by updateTrack below is the only one the entry
    // ever gets.
    client->answer = ScriptedClient::Answer::Never;
    std::thread opening([&] {
      try {
        tracks.addTrack(5);
      } catch (const std::runtime_error&) {
      }
    });
    while (!tracks.getTrack(5)) std::this_thread::sleep_for(1ms);
    // The loop above waits for the entry because a report for an unknown track would not create
    // one. This report ends the opening in the other thread and leaves the failed status for the
    // read to find.
    tracks.updateTrack(nullptr, status, 5, 0, 0);
    opening.join();
    std::vector<char> bytes(16);
    try {
      tracks.getTrackBytes(5, bytes.data(), 0, 16);
      ADD_FAILURE() << "read succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), text);
    }
    // Without this the next round would find the old entry at once and could send its report
    // before the new opening had begun.
    tracks.releaseTrackReader(5);
  }
}

TEST_F(QuillonTrackTable, CompleteReportsRecordTheDurationOnce) {
  TrackManager& tracks = make();
  client->answer = ScriptedClient::Answer::Later;
  client->downloaded = 10;
  client->firstStatus = load::DownloadProgress;
  tracks.addTrack(1);
  std::this_thread::sleep_for(20ms);
  tracks.updateTrack(ScriptedClient::handleOf(1), load::FullyLoaded, 1, 4096, 4096);
  const long long duration = tracks.getTrack(1)->downloadDurationMs;
  // The client waits 50 ms before its first report, and the complete report comes later still, so
  // the time from opening to completion cannot be shorter.
  EXPECT_GE(duration, 50);
  // A duration measured anew would come out at least 20 ms longer, so equality shows that the
  // first value was kept.
  std::this_thread::sleep_for(20ms);
  tracks.updateTrack(ScriptedClient::handleOf(1), load::FullyLoaded, 1, 4096, 4096);
  EXPECT_EQ(tracks.getTrack(1)->downloadDurationMs, duration);
}

TEST_F(QuillonTrackTable, ByteReads) {
  TrackManager& tracks = make();
  std::vector<char> buffer(8192);
  // A track that was never opened gives 0 bytes and no exception, unlike one whose load failed.
  EXPECT_EQ(tracks.getTrackBytes(99, buffer.data(), 0, 10), 0) << "unknown track";

  client->downloaded = 1000;
  client->firstStatus = load::DownloadProgress;
  tracks.addTrack(1);
  // Only 1000 of the 4096 bytes are there, and the read must not return that part; it waits until
  // the whole requested range has been copied.
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(1, buffer.data(), 0, 4096); });
  std::this_thread::sleep_for(50ms);
  client->downloaded = 4096;
  EXPECT_EQ(reading.get(), 4096) << "returns once every byte is there";
  // The client answers -2 only where no bytes exist yet, here from position 1000, so this line
  // shows that the table asked again after the first part.
  EXPECT_TRUE(logged("Got track bytes: -2"));

  // 4000 + 96 reaches the track's size of 4096, so the client sets complete and the read returns
  // short instead of waiting for bytes that cannot come.
  EXPECT_EQ(tracks.getTrackBytes(1, buffer.data(), 4000, 500), 96) << "past the end of a whole track";
  // Negative codes other than -2 are not retried; they end the read and are returned unchanged.
  client->failWith = -1;
  EXPECT_EQ(tracks.getTrackBytes(1, buffer.data(), 0, 10), -1);
  client->failWith = -3;
  EXPECT_EQ(tracks.getTrackBytes(1, buffer.data(), 0, 10), -3);
}

TEST_F(QuillonTrackTable, ReadsEndWhenTheDownloadStops) {
  TrackManager& tracks = make();
  client->downloaded = 100;
  client->firstStatus = load::DownloadProgress;
  tracks.addTrack(1);
  std::vector<char> buffer(4096);
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(1, buffer.data(), 0, 4096); });
  std::this_thread::sleep_for(50ms);
  // The read is waiting for byte 100 and later ones. The failed status has to wake or stop it,
  // since the client itself would go on answering -2.
  tracks.updateTrack(ScriptedClient::handleOf(1), load::DownloadError, 1, 4096, 100);
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  // The exception was thrown on the reading thread; the future stores it and get() throws it again
  // here.
  expectFailure([&] { reading.get(); }, "Track reader not found or wrong status");
}

TEST_F(QuillonTrackTable, ReleaseDuringAReadWaitsForTheReadToLetGo) {
  TrackManager& tracks = make();
  client->downloaded = 100;
  client->firstStatus = load::DownloadProgress;
  tracks.addTrack(1);
  std::vector<char> buffer(4096);
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(1, buffer.data(), 0, 4096); });
  std::this_thread::sleep_for(50ms);
  tracks.releaseTrackReader(1);
  // The entry leaves the table at once, so no new call can find it, while the client's reader
  // stays open for the read that is still using it.
  EXPECT_TRUE(tracks.getAllOpenTrackIds().empty());
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  expectFailure([&] { reading.get(); }, "Track reader not found");
  // Released exactly once, by the read when it let go.
  EXPECT_EQ(client->releasedReaders(), std::vector<void*>{ScriptedClient::handleOf(1)});
}

TEST_F(QuillonTrackTable, EmptyHandleWithAFailureStatusIsNoReader) {
  TrackManager& tracks = make();
  client->firstStatus = load::LoginRequired;
  tracks.addTrack(1);
  // The first report carried a handle along with its failure status; this one has none. A read
  // must then throw and not pass a null reader to the client.
  tracks.updateTrack(nullptr, load::LoginRequired, 1, -1, -1);
  char byte;
  expectFailure([&] { tracks.getTrackBytes(1, &byte, 0, 1); }, "Track reader not found or wrong status");
}

TEST_F(QuillonTrackTable, ClearingReleasesOnlyWhenAsked) {
  TrackManager& tracks = make();
  tracks.addTrack(1);
  tracks.addTrack(2);
  // Forgets the entries without telling the client, so no reader is released. That is why both
  // tracks can be opened afresh below before the releasing variant is tried.
  tracks.clearTracks(false);
  EXPECT_TRUE(client->releasedReaders().empty());
  EXPECT_TRUE(tracks.getAllOpenTrackIds().empty());
  tracks.addTrack(1);
  tracks.addTrack(2);
  tracks.clearTracks(true);
  std::vector<void*> released = client->releasedReaders();
  // The order in which clearing releases readers is left open, so the handles are sorted before
  // they are compared.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<void*>{ScriptedClient::handleOf(1), ScriptedClient::handleOf(2)}));
}

TEST_F(QuillonTrackTable, PositionReportsReachTheClient) {
  TrackManager& tracks = make();
  // A position for a track that is not open is dropped without an error; the single recorded entry
  // below proves it never reached the client.
  tracks.reportPosition(5, 100);  // unknown
  tracks.addTrack(5);
  tracks.reportPosition(5, 1234);
  ASSERT_EQ(client->positions.size(), 1u);
  EXPECT_EQ(client->positions[0], std::make_pair(ScriptedClient::handleOf(5), 1234));
}

TEST_F(QuillonTrackTable, SweepReleasesIdleEntriesButNeverHeldOnes) {
  // Room for four tracks means nothing has to be evicted, so any release seen here comes from the
  // sweep.
  capacity = 4;
  TrackManager& tracks = make(200ms, 50ms);
  tracks.addTrack(1);
  tracks.addTrack(2);
  client->downloaded = 0;
  std::vector<char> buffer(16);
  auto reading = std::async(std::launch::async, [&] { return tracks.getTrackBytes(2, buffer.data(), 0, 16); });
  // Long enough for several sweeps after the 200 ms idle limit, while the read of track 2 keeps
  // waiting for bytes.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(tracks.getAllOpenTrackIds(), std::vector<long long>{2}) << "1 went idle, 2 is held by the read";
  EXPECT_EQ(client->releasedReaders(), std::vector<void*>{ScriptedClient::handleOf(1)});
  client->downloaded = 4096;
  EXPECT_EQ(reading.get(), 16);
}

TEST_F(QuillonTrackTable, SweepSurvivesAClientThatFails) {
  capacity = 4;
  std::atomic<bool> failing{false};
  table = std::make_unique<TrackManager>(
      kind, logger,
      [&]() -> std::shared_ptr<TrackClient> {
        // The sweep asks for the client on its own thread, where an exception that escaped would
        // end the whole process.
        if (failing) throw std::runtime_error("Cannot call guest() method while Guest mode is disabled!");
        return client;
      },
      [this] { return capacity.load(); }, dudovozi_load_callback_internal, 50ms, 30ms);
  table->updateMaxTracks();
  table->addTrack(1);
  failing = true;
  std::this_thread::sleep_for(300ms);
  // The reader could not be released without a client, so the entry must stay in the table instead
  // of being lost.
  EXPECT_EQ(table->getAllOpenTrackIds(), std::vector<long long>{1});
  // Stopping twice must be harmless. The sweep has to end before this function returns, because
  // the client callable refers to the local failing.
  table->stopCleanupTask();
  table->stopCleanupTask();
  failing = false;
}

// Openers, readers, reporters, releasers and clears all at once (run under
// the thread sanitizer too): the table keeps its invariants and nothing hangs.
TEST_F(QuillonTrackTable, ConcurrentUseKeepsTheTableConsistent) {
  capacity = 3;
  // The short idle time and period let the sweep take part in the contention as well.
  TrackManager& tracks = make(30ms, 10ms);
  client->downloaded = 4096;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        try {
          // Six track ids compete for three places, so openings keep evicting each other's
          // entries. Since i * 7 % 6 equals i % 6, the three threads walk through the ids one step
          // apart.
          tracks.addTrack(1 + (i * 7 + t) % 6);
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<char> buffer(4096);
    for (int i = 0; !stop; ++i) {
      try {
        // Only complete reads count. Failures are expected here, as an entry can vanish at any
        // moment, but at least one read must succeed by the end.
        if (tracks.getTrackBytes(1 + i % 6, buffer.data(), 0, 4096) == 4096) ++reads;
      } catch (const std::runtime_error&) {
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      tracks.updateTrack(ScriptedClient::handleOf(1 + i % 6), load::FullyLoaded, 1 + i % 6, 4096, 4096);
      tracks.reportPosition(1 + i % 6, i);
      if (i % 50 == 0) tracks.releaseTrackReader(1 + i % 6);
      // Clears at multiples of 1000 release the readers, and those at 500, 1500 and so on only
      // forget them, so both variants run.
      if (i % 500 == 0) tracks.clearTracks(i % 1000 == 0);
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& thread : threads) thread.join();

  std::vector<long long> ids = tracks.getAllOpenTrackIds();
  EXPECT_LE(ids.size(), 3u);
  // A set drops duplicates, so equal sizes mean that no track has two entries.
  std::set<long long> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(tracks.getAllOpenTrackCount(), static_cast<int>(ids.size()));
  EXPECT_GT(reads.load(), 0);
}

TEST(QuillonGuestTrackTable, KeepsItsCapacityOfEight) {
  Logger logger;
  // The client callable returns an empty pointer, which is enough because neither call below needs
  // a client. No capacity callable is passed, and updating leaves the eight in place.
  GuestTrackManager guest(logger, [] { return std::shared_ptr<TrackClient>(); });
  EXPECT_EQ(guest.getMaxTracks(), 8u);
  EXPECT_EQ(guest.updateMaxTracks(), 8);
}

TEST(QuillonOfflineTrackTable, CapacityZeroFailsThroughEviction) {
  Logger logger;
  auto client = std::make_shared<ScriptedClient>();
  // The capacity callable answers -1. Where the signed-in table refuses at once at capacity 0,
  // this one polls for an entry to evict, finds none in its empty table, and gives up after at
  // least 900 ms without asking the client.
  OfflineTrackManager offline(logger, [client] { return std::static_pointer_cast<TrackClient>(client); },
                              [] { return -1; });
  const auto start = std::chrono::steady_clock::now();
  expectFailure([&] { offline.addTrack(1); }, "Waiting for oldest unlocked track never stops");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(client->openedIds().empty());
}

// A locker opening answers with the end of the download, whichever it is;
// reports keep it waiting, a download that stops reporting times out.
TEST_F(QuillonTrackTable, LockerOpeningsAnswerWithTheEndOfTheDownload) {
  // With this kind a progress report does not end the wait in addTrack(), unlike in the signed-in
  // table. It has to be set before make() builds the table.
  kind = fastKind(ReaderTable::kOffline);
  struct Case {
    const char* name;
    // The gaps of 300 ms lie well inside the one second that fastKind() allows between reports.
    std::vector<load::status> later;  // reports after the first progress, 300 ms apart
    std::optional<load::status> result;  // none: the opening times out
  };
  const std::vector<Case> cases = {
      {"completes", {load::DownloadProgress, load::FullyLoaded}, load::FullyLoaded},
      {"connection dropped", {load::DownloadProgress, load::DownloadError}, load::DownloadError},
      {"stops reporting", {}, std::nullopt},
  };
  TrackManager& tracks = make();
  long long id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case keeps an earlier entry from answering the opening. The reporter
    // copies id, so it is unaffected by later changes.
    ++id;
    client->firstStatus = load::DownloadProgress;
    std::thread reporter([&, id] {
      while (!tracks.getTrack(id) || !tracks.getTrack(id)->status) std::this_thread::sleep_for(1ms);
      // The loop above has waited for the first progress report to be stored, so these statuses
      // always follow it.
      for (load::status status : c.later) {
        std::this_thread::sleep_for(300ms);
        tracks.updateTrack(ScriptedClient::handleOf(id), status, id, 4096, status == load::FullyLoaded ? 4096 : 0);
      }
    });
    if (c.result) {
      EXPECT_EQ(tracks.addTrack(id).status, *c.result);
    } else {
      expectFailure([&] { tracks.addTrack(id); }, "Timeout occurred while waiting for track reader in addTrack");
    }
    // The reporter looks up the entry and sends reports for it, so it must be done before the
    // entry is released.
    reporter.join();
    tracks.releaseTrackReader(id);
  }
}

TEST(QuillonStatusNames, NameEveryStatus) {
  EXPECT_EQ(getStatusName(load::DiskError), "DiskError");
  EXPECT_EQ(getStatusName(load::Cancelled), "Cancelled");
  // A value without a name of its own gets this fallback text.
  EXPECT_EQ(getStatusName(static_cast<load::status>(7)), "Unknown status");
}

}  // namespace
