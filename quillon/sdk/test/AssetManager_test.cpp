// The asset manager against the stand-in service over real TCP: downloads
// followed by readers while they run, the sizes recorded for them (checked
// with cmp and sqlite3), the cache with its eviction by play counts, the
// offline locker, reconciliation of the asset folder at start, media servers
// that refuse the size probe or send no length, and replies that arrive after
// their manager is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "StandInService.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/asset_manager.h"
#include "dudovozi/networking.h"
#include "dudovozi/os_file.h"

using dudovozi::Asset;
using dudovozi::AssetManager;
using dudovozi::DataStore;
using dudovozi::Networking;
using dudovozi::PartnerLoadCallback;
namespace load = dudovozi::load;
using dudovozi_test::CapturingLogger;
using dudovozi_test::sqlite3Tool;
using dudovozi_test::StandInService;
using namespace std::chrono_literals;

namespace {

struct TrackSpec {
    int64_t id;
    int bytes;
};
// Sizes that are not whole blocks, so the padding of the last block shows.
const std::vector<TrackSpec> kTracks = {{2001, 150001}, {2002, 70001}, {2003, 50000}, {2004, 20001},
                                        {2005, 20002},  {2006, 20003}, {2007, 20004}, {2008, 30005}};

std::string sourceBytes(int64_t id, int bytes) {
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) out[static_cast<size_t>(i)] = static_cast<char>((i * 31 + id) & 0xff);
    return out;
}

int bytesOf(int64_t id) {
    for (const auto& t : kTracks)
        if (t.id == id) return t.bytes;
    return 0;
}

struct Report {
    int64_t track;
    load::status status;
    int total;
    int downloaded;
    void* reader;
};

// Every load report, from any thread, with waits on them.
class Recorder {
public:
    PartnerLoadCallback callback(int64_t track) { return {nullptr, &Recorder::record, this, track}; }

    std::vector<Report> all() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reports_;
    }
    size_t mark() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reports_.size();
    }
    // Reports to that handle from the mark on: a closed reader's address may
    // come back for a later one.
    std::vector<Report> of(void* reader, size_t from = 0) {
        std::vector<Report> out;
        const auto reports = all();
        for (size_t i = from; i < reports.size(); ++i)
            if (reports[i].reader == reader) out.push_back(reports[i]);
        return out;
    }
    // The first report of that track that ends a download (anything but progress).
    // With a reader, only the reports made to that reader count.
    bool waitForEnd(int64_t track, Report* out = nullptr, std::chrono::milliseconds limit = 20s,
                    void* reader = nullptr, size_t from = 0) {
        std::unique_lock<std::mutex> hold(mutex_);
        auto find = [&]() -> const Report* {
            for (size_t i = from; i < reports_.size(); ++i) {
                const Report& r = reports_[i];
                if (r.track == track && r.status != load::DownloadProgress && (!reader || r.reader == reader)) return &r;
            }
            return nullptr;
        };
        const bool ok = changed_.wait_for(hold, limit, [&] { return find() != nullptr; });
        if (ok && out) *out = *find();
        return ok;
    }

private:
    static void record(dudovozi::client*, void* self, int64_t track, load::status status, int total, int downloaded,
                       void* reader) {
        auto* recorder = static_cast<Recorder*>(self);
        {
            std::lock_guard<std::mutex> hold(recorder->mutex_);
            recorder->reports_.push_back({track, status, total, downloaded, reader});
        }
        recorder->changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

class AssetManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto data = nlohmann::json::parse(dudovozi_test::readText(DUDOVOZI_SERVICE_DATA));
        for (const auto& t : kTracks)
            data["tracks"].push_back({{"id", t.id}, {"name", "Track " + std::to_string(t.id)}, {"mix_name", "Original"},
                                      {"bpm", 125}, {"key", "4A"}, {"genre", 5}, {"length_ms", 200000},
                                      {"media_bytes", t.bytes}, {"stream_quality", "aac.256k.mp4"}});
        const std::string path = dudovozi_test::workFolder() + "/asset-service.json";
        std::ofstream(path) << data.dump();
        service = new StandInService({"--data", path});
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    void SetUp() override {
        service->clearRequests();
        root = dudovozi_test::freshFolder("assets");
        db = root + "/sqlite3.db";
        folder = root + "/tracks";
        store = std::make_unique<DataStore>(log.get(), db, uint64_t(1) << 40);
        net = std::make_unique<Networking>(service->api().c_str(), 60);
        net->set_authorization("Bearer test-access-token");
    }
    void TearDown() override {
        manager.reset();
        net.reset();
        store.reset();
    }

    AssetManager::Config config(uint64_t cache = 20, uint64_t lockerCapacity = 10, uint64_t readers = 8) {
        AssetManager::Config c;
        c.folder = folder;
        c.cache_capacity = cache;
        c.locker_capacity = lockerCapacity;
        c.max_open_readers = readers;
        return c;
    }
    void start(AssetManager::Config c) {
        auto held = lock.lock();
        manager = std::make_unique<AssetManager>(log.get(), *net, *store, lock, std::move(c));
    }
    void restart(AssetManager::Config c) {
        {
            auto held = lock.lock();
            manager.reset();
        }
        start(std::move(c));
    }
    void* openReader(int64_t id) {
        auto held = lock.lock();
        return manager->open_reader(id, recorder.callback(id), false, dudovozi::medium);
    }
    bool closeReader(void* handle) {
        auto held = lock.lock();
        return manager->close_reader(handle);
    }
    size_t openAssets() {
        auto held = lock.lock();
        return manager->num_open_assets();
    }
    // Opens, waits for the whole track and closes again.
    void downloadAndClose(int64_t id) {
        const size_t before = openAssets();
        const size_t mark = recorder.mark();
        void* reader = openReader(id);
        ASSERT_NE(reader, nullptr);
        Report end{};
        ASSERT_TRUE(recorder.waitForEnd(id, &end, 20s, reader, mark)) << id;
        ASSERT_EQ(end.status, load::FullyLoaded) << id;
        closeReader(reader);
        ASSERT_TRUE(waitIdle(20s, before)) << id;
    }
    // Until the manager holds no more than `open` assets (internal readers
    // keep theirs open while they download).
    bool waitIdle(std::chrono::milliseconds limit = 20s, size_t open = 0) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (openAssets() <= open) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The tool waits for the manager's writes like the SDK's connections do.
    std::string ask(const std::string& sql) { return sqlite3Tool(db, ".timeout 5000\n" + sql); }
    std::string sizeOf(int64_t id) { return ask("SELECT ifnull(size,'null') FROM tracks WHERE id = " + std::to_string(id) + ";"); }
    std::string filePath(int64_t id) { return folder + "/" + std::to_string(id) + ".trk"; }
    // The first `bytes` bytes of the asset file equal the source, by cmp.
    bool sameAsSource(int64_t id) {
        const std::string source = root + "/source-" + std::to_string(id);
        std::ofstream(source, std::ios::binary) << sourceBytes(id, bytesOf(id));
        const std::string command =
            "cmp -n " + std::to_string(bytesOf(id)) + " '" + filePath(id) + "' '" + source + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // sha256sum of the track's bytes in the asset file against that of what
    // the stand-in serves, by the tool.
    bool sameDigestAsSource(int64_t id) {
        const std::string source = root + "/source-" + std::to_string(id);
        std::ofstream(source, std::ios::binary) << sourceBytes(id, bytesOf(id));
        const std::string served = dudovozi_test::runTool("sha256sum < '" + source + "'");
        const std::string stored = dudovozi_test::runTool("head -c " + std::to_string(bytesOf(id)) + " '" +
                                                                filePath(id) + "' | sha256sum");
        return !served.empty() && served == stored;
    }
    // The ids get_locker lists, in its order.
    std::vector<int64_t> lockerListed() {
        struct Seen {
            std::vector<int64_t> ids;
            bool reported = false;
        } seen;
        auto cb = [](dudovozi::client*, void* self, dudovozi::request*, dudovozi::query::status status, const char* text,
                     dudovozi::json*, const char*, const char*, int32_t, int32_t, int32_t, int32_t) {
            auto* out = static_cast<Seen*>(self);
            out->reported = true;
            if (status != dudovozi::query::Success || !text) return;
            for (const auto& entry : nlohmann::json::parse(text)) out->ids.push_back(entry["track"]["id"]);
        };
        auto held = lock.lock();
        manager->get_locker(dudovozi::PartnerQueryCallback{nullptr, cb, &seen});
        EXPECT_TRUE(seen.reported);
        return seen.ids;
    }
    // Neither the track's file nor the one of a download under way.
    bool noFileLeft(int64_t id) {
        struct stat info;
        return lstat(filePath(id).c_str(), &info) != 0 && lstat((filePath(id) + Asset::kPartSuffix).c_str(), &info) != 0;
    }
    int countRequests(const std::string& method, const std::string& path) {
        int n = 0;
        for (const auto& r : service->requests())
            if (r["method"] == method && r["path"] == path) ++n;
        return n;
    }

    static inline StandInService* service = nullptr;
    // Declared first so that it outlives the networking layer's workers.
    dudovozi::os::thread_synchronizer lock;
    CapturingLogger log;
    std::string root, db, folder;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<Networking> net;
    std::unique_ptr<AssetManager> manager;
    Recorder recorder;
};

// Reads the whole track through one reader while the download runs; the
// count of bytes read before the end was reported shows the overlap.
struct FollowingReader {
    Asset::Reader* reader;
    std::string bytes;
    int readBeforeEnd = 0;

    void run(const std::atomic<bool>& ended) {
        char buffer[3000];
        bool end = false;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!end && std::chrono::steady_clock::now() < until) {
            const int n = reader->read(buffer, static_cast<int>(bytes.size()), static_cast<int>(sizeof buffer), &end);
            if (n > 0) {
                if (!ended.load()) readBeforeEnd += n;
                bytes.append(buffer, static_cast<size_t>(n));
            } else if (n == -2 && !end) {
                std::this_thread::sleep_for(2ms);
            } else if (n < 0 && n != -2) {
                return;
            }
        }
    }
};

TEST_F(AssetManagerTest, ThrottledDownloadIsReadByTwoReadersWhileItRuns) {
    const int64_t id = 2001;
    const int size = bytesOf(id);
    service->script({{"method", "GET"}, {"path", "/media/2001"}, {"throttle", 80000}});
    start(config());
    void* first = openReader(id);
    void* second = openReader(id);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    std::atomic<bool> ended{false};
    FollowingReader a{static_cast<Asset::Reader*>(first), {}, 0}, b{static_cast<Asset::Reader*>(second), {}, 0};
    std::thread ta([&] { a.run(ended); }), tb([&] { b.run(ended); });
    Report end{};
    const bool finished = recorder.waitForEnd(id, &end, 30s);
    ended = true;
    ta.join();
    tb.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_EQ(end.total, size);
    EXPECT_EQ(end.downloaded, size);

    const std::string source = sourceBytes(id, size);
    EXPECT_TRUE(a.bytes == source) << a.bytes.size();
    EXPECT_TRUE(b.bytes == source) << b.bytes.size();
    EXPECT_GT(a.readBeforeEnd, 0);
    EXPECT_GT(b.readBeforeEnd, 0);

    // One transfer for both; each reader saw every progress report, with the
    // announced total and growing counts, then the end.
    EXPECT_EQ(countRequests("GET", "/media/2001"), 1);
    const auto ra = recorder.of(first), rb = recorder.of(second);
    ASSERT_GT(ra.size(), 3u);
    EXPECT_EQ(ra.size(), rb.size());
    int last = 0;
    for (size_t i = 0; i + 1 < ra.size(); ++i) {
        EXPECT_EQ(ra[i].status, load::DownloadProgress);
        EXPECT_EQ(ra[i].total, size);
        EXPECT_GE(ra[i].downloaded, last);
        last = ra[i].downloaded;
    }
    EXPECT_EQ(ra.back().status, load::FullyLoaded);

    EXPECT_EQ(sizeOf(id), std::to_string(size));
    EXPECT_EQ(dudovozi::os::file::size(filePath(id)), uint64_t((size + 1023) / 1024 * 1024));
    EXPECT_TRUE(sameAsSource(id));
    {
        auto held = lock.lock();
        EXPECT_EQ(manager->get_status_msg(first), "Downloaded");
        const auto data = manager->get_asset_data(second);
        EXPECT_TRUE(data.found);
        EXPECT_EQ(data.item_id, id);
        EXPECT_EQ(data.stream_quality, "aac.256k.mp4");
        EXPECT_EQ(data.length_ms, 200000u);
        EXPECT_FALSE(manager->get_asset_data(reinterpret_cast<void*>(0x1234)).found);
    }
    EXPECT_EQ(ask("SELECT name, artists, bpm, key, json NOT LIKE '%location%' FROM tracks WHERE id = 2001;"),
              "Track 2001|Stand-in Artist|125|4A|1");
    EXPECT_EQ(ask("SELECT id FROM track_cache;"), "2001");

    // A reader opened later gets the whole track at once.
    closeReader(first);
    closeReader(second);
    restart(config());
    const size_t mark = recorder.mark();
    void* again = openReader(id);
    const auto reports = recorder.of(again, mark);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, load::FullyLoaded);
    EXPECT_EQ(reports[0].total, size);
    EXPECT_EQ(countRequests("GET", "/media/2001"), 1);
}

// Media hosts that tell no usable length: the size is what arrived, and no
// report ever carries a total above the bytes that exist.
TEST_F(AssetManagerTest, MediaWithoutAUsableLengthIsSizedByTheBytesReceived) {
    struct Case {
        const char* name;
        int64_t id;
        std::vector<nlohmann::json> scripts;
    };
    const std::vector<Case> cases = {
        // The refusal's length (its error page) is larger than the track.
        {"size probe refused", 2002,
         {{{"method", "HEAD"}, {"path", "/media/2002"}, {"status", 405}, {"body", std::string(200000, 'x')}}}},
        {"chunked without a length", 2003,
         {{{"method", "HEAD"}, {"path", "/media/2003"}, {"chunked", true}},
          {{"method", "GET"}, {"path", "/media/2003"}, {"chunked", true}, {"throttle", 40000}}}},
        {"probe length differs from the body", 2004,
         {{{"method", "HEAD"}, {"path", "/media/2004"}, {"status", 200}, {"body", "short"}}}},
    };
    start(config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& s : c.scripts) service->script(s);
        const size_t mark = recorder.mark();
        void* reader = openReader(c.id);
        Report end{};
        ASSERT_TRUE(recorder.waitForEnd(c.id, &end, 20s, reader, mark));
        EXPECT_EQ(end.status, load::FullyLoaded);
        EXPECT_EQ(end.total, bytesOf(c.id));
        const auto reports = recorder.of(reader, mark);
        ASSERT_GE(reports.size(), 2u);
        for (const auto& r : reports) {
            EXPECT_LE(r.total, bytesOf(c.id));
            EXPECT_LE(r.downloaded, r.total);
            EXPECT_GT(r.total, 0);
        }
        EXPECT_EQ(sizeOf(c.id), std::to_string(bytesOf(c.id)));
        EXPECT_TRUE(sameAsSource(c.id));
        char buffer[64];
        bool endFlag = false;
        EXPECT_EQ(static_cast<Asset::Reader*>(reader)->read(buffer, bytesOf(c.id) - 10, 64, &endFlag), 10);
        EXPECT_TRUE(closeReader(reader));
    }
}

TEST_F(AssetManagerTest, FailedDownloadsReportTheirStatusAndLeaveBothSets) {
    struct Case {
        const char* name;
        int64_t id;
        nlohmann::json script;
        load::status status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown track", 9999, nullptr, load::UnknownTrack, "Not found."},
        {"login expired", 2005,
         {{"path", "/v4/catalog/tracks/2005/download/"}, {"status", 401}, {"body", {{"detail", "Invalid token."}}}},
         load::LoginRequired, "Invalid token."},
        {"metadata not JSON", 2006, {{"path", "/v4/catalog/tracks/2006/download/"}, {"status", 200}, {"body", "<html>"}},
         load::DownloadError, "Failed to parse metadata response"},
        {"not streamable", 2007,
         {{"path", "/v4/catalog/tracks/2007/download/"}, {"status", 200}, {"body", {{"location", "x"}}}},
         load::DownloadError, "Not available for streaming"},
        {"connection dropped mid-body", 2008, {{"method", "GET"}, {"path", "/media/2008"}, {"drop", "mid-body"}},
         load::DownloadError, ""},
    };
    start(config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.script.is_null()) service->script(c.script);
        void* reader = openReader(c.id);
        ASSERT_NE(reader, nullptr);
        Report end{};
        ASSERT_TRUE(recorder.waitForEnd(c.id, &end));
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.total, 0);
        EXPECT_EQ(end.downloaded, 0);
        {
            auto held = lock.lock();
            if (!c.message.empty()) {
                EXPECT_EQ(manager->get_status_msg(reader), c.message);
            }
            EXPECT_FALSE(manager->cache_list().contains(c.id));
        }
        EXPECT_EQ(ask("SELECT count(*) FROM track_cache WHERE id = " + std::to_string(c.id) + ";"), "0");
        EXPECT_FALSE(dudovozi::os::file::is_reg_file(filePath(c.id)));
        char buffer[16];
        bool endFlag = false;
        EXPECT_EQ(static_cast<Asset::Reader*>(reader)->read(buffer, 0, 16, &endFlag), -2);
        closeReader(reader);
    }
}

// A disk that takes no bytes: the transfer is cut at the first block and
// its end names the disk as the cause; the track leaves the cache and
// neither its file nor the one being written stays.
TEST_F(AssetManagerTest, ABlockThatCannotBeWrittenEndsTheTransferWithADiskError) {
    start(config());
    // A folder where the download's file goes cannot be replaced by it.
    ASSERT_EQ(mkdir((filePath(2008) + Asset::kPartSuffix).c_str(), 0700), 0);
    void* reader = openReader(2008);
    Report end{};
    ASSERT_TRUE(recorder.waitForEnd(2008, &end));
    EXPECT_EQ(end.status, load::DiskError);
    EXPECT_EQ(end.total, 0);
    EXPECT_EQ(ask("SELECT count(*) FROM track_cache;"), "0");
    EXPECT_EQ(sizeOf(2008), "null");
    struct stat info;
    EXPECT_NE(lstat(filePath(2008).c_str(), &info), 0);
    closeReader(reader);
    EXPECT_TRUE(waitIdle());
}

TEST_F(AssetManagerTest, EvictionTakesTheLeastPlayedTrackThatIsNotOpen) {
    start(config(3));
    for (int64_t id : {2004, 2005, 2006}) downloadAndClose(id);
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_cache ORDER BY id);"), "2004,2005,2006");
    const size_t mark = recorder.mark();
    void* open = openReader(2005);  // downloaded: reported at once, and kept open
    ASSERT_EQ(recorder.of(open, mark).size(), 1u);
    ask("UPDATE tracks SET num_plays = 3 WHERE id = 2004; UPDATE tracks SET num_plays = 1 WHERE id = 2005;"
        "UPDATE tracks SET num_plays = 2 WHERE id = 2006;");

    downloadAndClose(2007);
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_cache ORDER BY id);"), "2004,2005,2007");
    EXPECT_EQ(sizeOf(2006), "null");
    EXPECT_EQ(dudovozi::os::file::size(filePath(2006)), 0u);  // emptied now, deleted at the next start
    EXPECT_TRUE(sameAsSource(2007));
    EXPECT_TRUE(sameAsSource(2005));
    closeReader(open);

    restart(config(3));
    EXPECT_FALSE(dudovozi::os::file::is_reg_file(filePath(2006)));
    EXPECT_TRUE(sameAsSource(2004));

    // Every cached track open: no room, reported without a handle, and the
    // reader is handed out all the same.
    std::vector<void*> held;
    for (int64_t id : {2004, 2005, 2007}) held.push_back(openReader(id));
    void* extra = openReader(2008);
    EXPECT_NE(extra, nullptr);
    bool sawDiskError = false;
    for (const auto& r : recorder.all())
        if (r.track == 2008 && r.status == load::DiskError && r.reader == nullptr && r.total == -1) sawDiskError = true;
    EXPECT_TRUE(sawDiskError);
    for (void* h : held) closeReader(h);
    closeReader(extra);
    EXPECT_TRUE(log.has("error: Failed to select a track for removal: Found none (4 open)"));
    EXPECT_TRUE(log.has("error: Failed to make room in cache."));
}

TEST_F(AssetManagerTest, TracksMoveIntoAndOutOfTheLocker) {
    start(config(2, 2));
    downloadAndClose(2004);
    {
        auto held = lock.lock();
        EXPECT_TRUE(manager->add_to_locker(2004, recorder.callback(2004)));
    }
    const auto moved = recorder.all().back();
    EXPECT_EQ(moved.status, load::FullyLoaded);
    EXPECT_EQ(moved.total, bytesOf(2004));
    EXPECT_EQ(moved.downloaded, bytesOf(2004));
    EXPECT_EQ(ask("SELECT (SELECT count(*) FROM track_cache), (SELECT group_concat(id) FROM track_locker);"), "0|2004");
    EXPECT_TRUE(waitIdle());

    // A track that is not there yet is downloaded straight into the locker.
    {
        auto held = lock.lock();
        EXPECT_TRUE(manager->add_to_locker(2005, recorder.callback(2005)));
    }
    Report end{};
    ASSERT_TRUE(recorder.waitForEnd(2005, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_TRUE(waitIdle());
    EXPECT_TRUE(sameAsSource(2005));
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_locker ORDER BY id);"), "2004,2005");

    // The locker is full now.
    {
        auto held = lock.lock();
        EXPECT_FALSE(manager->add_to_locker(2006, recorder.callback(2006)));
        EXPECT_EQ(manager->num_open_assets(), 0u);
    }
    EXPECT_EQ(recorder.all().back().status, load::LockerFull);
    EXPECT_EQ(recorder.all().back().total, -1);

    // Out of the locker into the cache while it has room; out altogether
    // when it is full, and the next start deletes the file.
    downloadAndClose(2006);
    {
        auto held = lock.lock();
        EXPECT_TRUE(manager->remove_from_locker(2004));
    }
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_cache ORDER BY id);"), "2004,2006");
    EXPECT_EQ(sizeOf(2004), std::to_string(bytesOf(2004)));
    {
        auto held = lock.lock();
        EXPECT_TRUE(manager->remove_from_locker(2005));
        EXPECT_FALSE(manager->remove_from_locker(2005));
    }
    EXPECT_EQ(ask("SELECT count(*) FROM track_locker;"), "0");
    EXPECT_EQ(sizeOf(2005), "null");
    restart(config(2, 2));
    EXPECT_FALSE(dudovozi::os::file::is_reg_file(filePath(2005)));
    EXPECT_TRUE(sameAsSource(2004));

    // A locker of capacity 0 takes nothing.
    restart(config(2, 0));
    {
        auto held = lock.lock();
        EXPECT_FALSE(manager->add_to_locker(2007, recorder.callback(2007)));
    }
    EXPECT_EQ(recorder.all().back().status, load::LockerFull);
}

TEST_F(AssetManagerTest, StartReconcilesTheFolderWithTheTables) {
    start(config());
    downloadAndClose(2004);  // cached, file and size in step
    downloadAndClose(2005);  // cached, file deleted below
    {
        auto held = lock.lock();
        manager.reset();
    }
    dudovozi::os::file::delete_file(filePath(2005));
    std::ofstream(folder + "/abc.trk") << "stray";
    std::ofstream(folder + "/77.trk") << "stray";
    std::ofstream(folder + "/notes.txt") << "kept";
    // A locker track whose download never completed, one whose metadata row
    // is missing, and cached tracks above and at the quality limit.
    ask("INSERT INTO tracks (id, num_plays, stream_quality, size) VALUES (2006, 1, 'aac.256k.mp4', NULL),"
        " (901, 1, 'x.flac', 10), (902, 1, 'unknown', 10), (903, 1, '2_min_preview', 10);"
        "INSERT INTO track_locker VALUES (2006), (2007);"
        "INSERT INTO track_cache VALUES (901), (902), (903), (904);");
    for (int64_t id : {901, 902, 903}) std::ofstream(filePath(id)) << std::string(10, 'x');
    log.clear();
    auto c = config();
    c.max_stream_quality = 2;
    start(c);
    EXPECT_TRUE(waitIdle());

    EXPECT_FALSE(dudovozi::os::file::is_reg_file(folder + "/abc.trk"));
    EXPECT_FALSE(dudovozi::os::file::is_reg_file(folder + "/77.trk"));
    EXPECT_TRUE(dudovozi::os::file::is_reg_file(folder + "/notes.txt"));
    // Both locker tracks were downloaded again and stay in the locker.
    EXPECT_TRUE(sameAsSource(2006));
    EXPECT_TRUE(sameAsSource(2007));
    EXPECT_EQ(sizeOf(2007), std::to_string(bytesOf(2007)));
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_locker ORDER BY id);"), "2006,2007");
    // 901 (".flac" above the limit), 903 (a preview), 904 (no row) and 2005
    // (no file) left the cache; 902 ("unknown") and 2004 stay.
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_cache ORDER BY id);"), "902,2004");
    EXPECT_FALSE(dudovozi::os::file::is_reg_file(filePath(901)));
    EXPECT_TRUE(sameAsSource(2004));
    const std::string text = log.text();
    EXPECT_NE(text.find("error: Failed to get ID from filename abc.trk"), std::string::npos);
}

TEST_F(AssetManagerTest, RequestsCarryMetaAndQualityAndPreviewsUseTheSample) {
    start(config());
    void* full = nullptr;
    {
        auto held = lock.lock();
        full = manager->open_reader(2004, recorder.callback(2004), true, dudovozi::lossless);
    }
    ASSERT_TRUE(recorder.waitForEnd(2004));
    closeReader(full);
    std::string target;
    for (const auto& r : service->requests())
        if (r["path"] == "/v4/catalog/tracks/2004/download/") target = r["target"];
    EXPECT_NE(target.find("meta=true"), std::string::npos) << target;
    EXPECT_NE(target.find("quality=lossless"), std::string::npos) << target;

    // Guest mode: the preview record's sample address, stored as a preview.
    auto c = config(8, 0, 8);
    c.full_track = false;
    c.max_stream_quality = 0;
    restart(c);
    void* preview = openReader(2005);
    Report end{};
    ASSERT_TRUE(recorder.waitForEnd(2005, &end));
    EXPECT_EQ(end.status, load::FullyLoaded);
    closeReader(preview);
    EXPECT_EQ(countRequests("GET", "/v4/catalog/tracks/2005/"), 1);
    EXPECT_EQ(countRequests("GET", "/media/2005/sample"), 1);
    EXPECT_EQ(ask("SELECT stream_quality, length_ms, size FROM tracks WHERE id = 2005;"),
              "2_min_preview|120000|" + std::to_string(bytesOf(2005)));
    EXPECT_TRUE(sameAsSource(2005));
}

TEST_F(AssetManagerTest, ReaderLimitAndUnknownHandles) {
    start(config(20, 10, 1));
    void* first = openReader(2004);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(openReader(2005), nullptr);
    const auto last = recorder.all().back();
    EXPECT_EQ(last.status, load::TooManyTracksOpen);
    EXPECT_EQ(last.total, -1);
    EXPECT_EQ(last.reader, nullptr);
    ASSERT_TRUE(recorder.waitForEnd(2004));
    {
        auto held = lock.lock();
        // The internal download reader does not count, and 2005 was never opened.
        EXPECT_EQ(manager->num_open_assets(), 1u);
        EXPECT_TRUE(manager->close_reader(reinterpret_cast<void*>(0x42)));
        EXPECT_EQ(manager->get_status_msg(reinterpret_cast<void*>(0x42)), "");
    }
    EXPECT_TRUE(closeReader(first));
}

// Replies that arrive after their manager was destroyed (a logout or a
// purge) do nothing, whether the client lock was stopped or resumed since,
// and destroying the manager does not wait for the transfers.
TEST_F(AssetManagerTest, LateRepliesAfterTheManagerIsGoneDoNothing) {
    service->script({{"path", "/v4/catalog/tracks/2002/download/"}, {"delayMs", 400}});
    service->script({{"method", "GET"}, {"path", "/media/2001"}, {"throttle", 20000}});
    start(config());
    openReader(2001);
    openReader(2002);
    // Wait until the throttled transfer runs.
    for (int i = 0; i < 200 && recorder.all().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(recorder.all().empty());
    const auto before = std::chrono::steady_clock::now();
    {
        auto held = lock.lock();
        lock.stop();
        manager.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    lock.resume();  // the next login
    std::this_thread::sleep_for(800ms);
    const size_t reports = recorder.all().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.all().size(), reports);
    // The delayed metadata reply came back and was dropped; the throttled
    // transfer was cut at its next chunk instead of running its 7 s.
    EXPECT_EQ(countRequests("GET", "/v4/catalog/tracks/2002/download/"), 1);
    EXPECT_EQ(ask("SELECT count(*) FROM tracks WHERE id = 2002;"), "0");
    for (int i = 0; i < 300 && net->num_requests() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(net->num_requests(), 0u);
}

}  // namespace

namespace {

// The file size limit of this process (each test runs in its own), lowered
// to make every file write past `bytes` fail as on a full disk, and raised
// again when the test is done with it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { lift(); }
    void lift() {
        if (active_) setrlimit(RLIMIT_FSIZE, &saved_);
        active_ = false;
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace

// Bodies whose end or length cannot be trusted: a track is recorded only
// when the bytes that arrived are the length announced for them; anything
// else fails as a network error, leaves no file and no size, and the next
// opening downloads the track again, whole.
TEST_F(AssetManagerTest, ABodyThatIsNotTheAnnouncedLengthIsNeverStoredAsTheTrack) {
    struct Case {
        const char* name;
        int64_t id;
        std::vector<nlohmann::json> scripts;
        bool whole;  // the bytes are the track
    };
    auto media = [](int64_t id) { return "/media/" + std::to_string(id); };
    const int cut = bytesOf(2001) * 4 / 10;
    const std::vector<Case> cases = {
        {"no length, dropped part-way", 2001, {{{"method", "GET"}, {"path", media(2001)}, {"closeDelimited", true}, {"cutAt", cut}}}, false},
        {"no length, dropped before a byte", 2002, {{{"method", "GET"}, {"path", media(2002)}, {"closeDelimited", true}, {"cutAt", 0}}}, false},
        {"a length above the bytes sent", 2003, {{{"method", "GET"}, {"path", media(2003)}, {"cutAt", 30000}}}, false},
        {"a size probe above a body without length", 2004,
         {{{"method", "HEAD"}, {"path", media(2004)}, {"contentLength", bytesOf(2004) + 1}},
          {{"method", "GET"}, {"path", media(2004)}, {"closeDelimited", true}}}, false},
        {"no length, whole", 2005, {{{"method", "GET"}, {"path", media(2005)}, {"closeDelimited", true}}}, true},
        {"a size probe below a body with its length", 2006,
         {{{"method", "HEAD"}, {"path", media(2006)}, {"contentLength", 1000}}}, true},
        {"gzip-coded, the probe giving the coded length", 2007,
         {{{"method", "HEAD"}, {"path", media(2007)}, {"gzip", true}}, {{"method", "GET"}, {"path", media(2007)}, {"gzip", true}}}, true},
    };
    start(config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& script : c.scripts) service->script(script);
        size_t mark = recorder.mark();
        void* reader = openReader(c.id);
        ASSERT_NE(reader, nullptr);
        Report end{};
        ASSERT_TRUE(recorder.waitForEnd(c.id, &end, 20s, reader, mark));
        if (c.whole) {
            EXPECT_EQ(end.status, load::FullyLoaded);
            EXPECT_EQ(end.total, bytesOf(c.id));
            EXPECT_EQ(sizeOf(c.id), std::to_string(bytesOf(c.id)));
            EXPECT_TRUE(sameDigestAsSource(c.id));
            EXPECT_TRUE(closeReader(reader));
            continue;
        }
        EXPECT_EQ(end.status, load::DownloadError);
        EXPECT_EQ(end.total, 0);
        // Nothing of it stays: no size, no file, no entry.
        EXPECT_EQ(sizeOf(c.id), "null");
        EXPECT_TRUE(noFileLeft(c.id));
        EXPECT_EQ(ask("SELECT count(*) FROM track_cache WHERE id = " + std::to_string(c.id) + ";"), "0");
        char buffer[16];
        bool endFlag = false;
        EXPECT_EQ(static_cast<Asset::Reader*>(reader)->read(buffer, 0, 16, &endFlag), -2);
        EXPECT_FALSE(endFlag);
        EXPECT_TRUE(closeReader(reader));
        ASSERT_TRUE(waitIdle());
        // The service behaves again: the next opening downloads it whole.
        mark = recorder.mark();
        reader = openReader(c.id);
        ASSERT_TRUE(recorder.waitForEnd(c.id, &end, 20s, reader, mark));
        EXPECT_EQ(end.status, load::FullyLoaded);
        EXPECT_EQ(end.total, bytesOf(c.id));
        EXPECT_TRUE(sameDigestAsSource(c.id));
        EXPECT_TRUE(closeReader(reader));
    }
    ASSERT_TRUE(waitIdle());
    // What was recorded stands after a restart.
    restart(config());
    for (const auto& c : cases) {
        EXPECT_EQ(sizeOf(c.id), std::to_string(bytesOf(c.id))) << c.name;
        EXPECT_TRUE(sameDigestAsSource(c.id)) << c.name;
    }
}

// A disk that fills up part-way: the download fails with a disk error and
// leaves nothing behind (no file, no .part, no size, no cache or locker
// entry, nothing listed), and once there is room again the very same
// manager downloads the track whole, into the cache and into the locker.
TEST_F(AssetManagerTest, ADownloadThatFailsOnAFullDiskFailsOnceAndLeavesNothing) {
    start(config());
    const int64_t id = 2001;  // larger than the room left
    {
        FileSizeLimit full(64 * 1024);
        ASSERT_TRUE(full.active());
        size_t mark = recorder.mark();
        void* reader = openReader(id);
        Report end{};
        ASSERT_TRUE(recorder.waitForEnd(id, &end, 20s, reader, mark));
        EXPECT_EQ(end.status, load::DiskError);
        EXPECT_TRUE(noFileLeft(id));

        // The same into the locker, its caller told, while the failed
        // reader is still held: the locker add is a download of its own,
        // not the earlier failure told again.
        const int gets = countRequests("GET", "/media/2001");
        mark = recorder.mark();
        {
            auto held = lock.lock();
            EXPECT_TRUE(manager->add_to_locker(id, recorder.callback(id)));
        }
        ASSERT_TRUE(recorder.waitForEnd(id, &end, 20s, nullptr, mark));
        EXPECT_EQ(end.status, load::DiskError);
        EXPECT_EQ(countRequests("GET", "/media/2001"), gets + 1);
        EXPECT_TRUE(closeReader(reader));
        ASSERT_TRUE(waitIdle());
        EXPECT_TRUE(noFileLeft(id));
        EXPECT_TRUE(lockerListed().empty());

        // A reader closed while the download runs leaves the failure to the
        // download alone; it is recorded all the same.
        service->script({{"method", "GET"}, {"path", "/media/2001"}, {"throttle", 400000}});
        mark = recorder.mark();
        reader = openReader(id);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(closeReader(reader));
        EXPECT_TRUE(waitIdle(30s));
        EXPECT_TRUE(noFileLeft(id));
    }
    EXPECT_EQ(sizeOf(id), "null");
    EXPECT_EQ(ask("SELECT (SELECT count(*) FROM track_cache), (SELECT count(*) FROM track_locker);"), "0|0");

    // Room again, same manager.
    size_t mark = recorder.mark();
    void* reader = openReader(id);
    Report end{};
    ASSERT_TRUE(recorder.waitForEnd(id, &end, 20s, reader, mark));
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_TRUE(sameDigestAsSource(id));
    EXPECT_TRUE(closeReader(reader));
    ASSERT_TRUE(waitIdle());
    mark = recorder.mark();
    {
        auto held = lock.lock();
        EXPECT_TRUE(manager->add_to_locker(id, recorder.callback(id)));
    }
    ASSERT_TRUE(recorder.waitForEnd(id, &end, 20s, nullptr, mark));
    EXPECT_EQ(end.status, load::FullyLoaded);
    EXPECT_EQ(lockerListed(), std::vector<int64_t>{id});
}

// Every byte a progress report announces can be read at once, in the report
// itself, wherever the received piece ends: no reader waits for a block.
TEST_F(AssetManagerTest, BytesAreReadableAsSoonAsTheyAreReported) {
    struct Probe {
        int reports = 0;
        int unreadable = 0;
        bool ended = false;
        std::mutex mutex;
        std::condition_variable done;
        static void callback(dudovozi::client*, void* self, int64_t id, load::status status, int, int downloaded,
                             void* reader) {
            auto* probe = static_cast<Probe*>(self);
            if (status == load::DownloadProgress && reader && downloaded > 0) {
                char last = 0;
                bool end = false;
                const int n = static_cast<Asset::Reader*>(reader)->read(&last, downloaded - 1, 1, &end);
                std::lock_guard<std::mutex> hold(probe->mutex);
                ++probe->reports;
                if (n != 1 || static_cast<uint8_t>(last) != static_cast<uint8_t>(((downloaded - 1) * 31 + id) & 0xff))
                    ++probe->unreadable;
                return;
            }
            if (status == load::DownloadProgress) return;
            std::lock_guard<std::mutex> hold(probe->mutex);
            probe->ended = true;
            probe->done.notify_all();
        }
    } probe;
    start(config());
    // Pieces of 3333 bytes every 100 ms: none ends on a block.
    service->script({{"method", "GET"}, {"path", "/media/2002"}, {"throttle", 33330}});
    void* reader;
    {
        auto held = lock.lock();
        reader = manager->open_reader(2002, {nullptr, &Probe::callback, &probe, 2002}, false, dudovozi::medium);
    }
    ASSERT_NE(reader, nullptr);
    {
        std::unique_lock<std::mutex> hold(probe.mutex);
        ASSERT_TRUE(probe.done.wait_for(hold, 30s, [&] { return probe.ended; }));
        EXPECT_GT(probe.reports, 10);
        EXPECT_EQ(probe.unreadable, 0);
    }
    EXPECT_TRUE(closeReader(reader));
}
