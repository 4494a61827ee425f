// Asset files: the writer's block layout, every answer of a reader, readers
// on a track while it downloads on another thread, reports and transitions.
#include "dudovozi/track_asset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;
using dudovozi::Asset;
using dudovozi::PartnerLoadCallback;
namespace load = dudovozi::load;

namespace {

// The fixed seed gives the same bytes on each run, so a failure repeats. Varied content makes a
// block read from the wrong place show up as a mismatch, which a constant fill would hide.
std::string pattern(size_t size, uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string fileBytes(const std::string& path) { return dudovozi_test::readText(path); }

// A file as a finished download leaves it: the track padded to whole blocks.
std::string writeTrack(const std::string& path, const std::string& track) {
    // The flush has to come before the commit, because commit compares the length on disk with the
    // size rounded up to whole blocks. The checks are EXPECT and not ASSERT because ASSERT needs a
    // function that returns void.
    Asset::Writer writer(path);
    EXPECT_TRUE(writer.write(track.data(), track.size()));
    EXPECT_TRUE(writer.flush());
    EXPECT_TRUE(writer.commit(track.size())) << writer.failure();
    return path;
}

// The numbers follow from blocks of 1024 bytes: 2500 bytes fill two blocks and 452 bytes of a
// third, so the flush adds 572 zeros and the file ends at 3072.
TEST(AssetWriter, WritesEachPieceAtOnceBesideAndPadsTheLastBlockWithZeros) {
    const std::string path = dudovozi_test::freshFolder("writer") + "/1.trk";
    const std::string beside = path + Asset::kPartSuffix;
    const std::string track = pattern(2500);
    // Content at the final path before the writer exists, so the checks below can tell an
    // untouched target from a replaced one.
    std::ofstream(path) << "the earlier download";
    Asset::Writer writer(path);
    EXPECT_EQ(fs::status(beside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An empty write succeeds and adds nothing: the comparison two lines down finds just the 1000
    // bytes of the next piece.
    EXPECT_TRUE(writer.write(track.data(), 0));
    EXPECT_TRUE(writer.write(track.data(), 1000));
    // Read back through a separate stream with no flush in between, which shows that write() hands
    // its bytes to the file at once instead of holding back an unfinished block.
    EXPECT_EQ(fileBytes(beside), track.substr(0, 1000));
    EXPECT_TRUE(writer.write(track.data() + 1000, track.size() - 1000));
    EXPECT_EQ(fileBytes(beside), track);
    EXPECT_EQ(writer.written(), 2500u);
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(fileBytes(beside), track + std::string(572, '\0'));
    // A second flush finds the length already on a block boundary and must not append another
    // block of padding.
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(fs::file_size(beside), 3072u);
    // Until the commit the asset's own file is what it was.
    EXPECT_EQ(fileBytes(path), "the earlier download");
    EXPECT_TRUE(writer.commit(track.size())) << writer.failure();
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_EQ(fileBytes(path), track + std::string(572, '\0'));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AssetWriter, CommitChecksTheLengthAndLeavesTheTargetOnFailure) {
    const std::string path = dudovozi_test::freshFolder("commit") + "/2.trk";
    const std::string track = pattern(2500);
    std::ofstream(path) << "old content";
    Asset::Writer writer(path);
    ASSERT_TRUE(writer.write(track.data(), track.size()));
    ASSERT_TRUE(writer.flush());
    // Three blocks on disk do not hold a track of four blocks.
    EXPECT_FALSE(writer.commit(3073));
    // Both lengths in the message are block lengths: the size 3073 is one byte over three blocks
    // and so counts as 4 * 1024 = 4096.
    EXPECT_EQ(writer.failure(), "length 3072 instead of 4096");
    EXPECT_EQ(fileBytes(path), "old content");
}

TEST(AssetWriter, FailsWithoutAFileAndOnAShortWrite) {
    // The parent folders do not exist, so the part file cannot be created. The constructor does
    // not report this; the first write does.
    Asset::Writer missing(dudovozi_test::freshFolder("nowhere") + "/no/such/1.trk");
    EXPECT_FALSE(missing.write("x", 1));
    EXPECT_TRUE(missing.flush());  // nothing is pending
    EXPECT_FALSE(missing.commit(0));

    const std::string path = dudovozi_test::freshFolder("full") + "/3.trk";
    // On Linux each write to /dev/full fails with "no space left". The link sits at the part
    // file's name, so the writer opens the device through it and meets a full disk without filling
    // one.
    ASSERT_EQ(symlink("/dev/full", (path + Asset::kPartSuffix).c_str()), 0);
    Asset::Writer full(path);
    const std::string bytes(1500, 'y');
    EXPECT_FALSE(full.write(bytes.data(), bytes.size()));
    EXPECT_EQ(full.failure(), "write: No space left on device");
    // The writer stays spent: the next piece fails too.
    EXPECT_FALSE(full.write(bytes.data(), 10));
}

// One read and its expected answer. A result of zero or more is the number of bytes copied; -1
// means the file cannot be read, -2 that there is nothing at that position, -3 bad arguments. The
// end flag tells the two meanings of -2 apart: set, the track is over; clear, the bytes may still
// come.
struct ReadCase {
    const char* what;
    int position, length;
    int result;
    bool end;
    bool nullBuffer = false;
};

void runReadCases(Asset::Reader& reader, const std::string& track, std::initializer_list<ReadCase> cases) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The maximum keeps the size valid for a negative length: -1 gives 17 bytes. The fill
        // makes a read that reports bytes it did not copy fail the comparison below.
        std::vector<char> buffer(std::max(c.length, 1) + 16, '\x5a');
        bool end = false;
        const int n = reader.read(c.nullBuffer ? nullptr : buffer.data(), c.position, c.length, &end);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(end, c.end);
        // Guarded because substr throws for a position beyond the track, which some cases ask for
        // on purpose.
        if (n > 0) {
            EXPECT_EQ(std::string(buffer.data(), n), track.substr(c.position, n));
        }
    }
}

TEST(AssetReader, AnswersOnACompleteTrack) {
    const std::string track = pattern(10000);
    const std::string path = writeTrack(dudovozi_test::freshFolder("complete") + "/3.trk", track);
    Asset::Reader reader(path, {});
    // A reader does not take the track's size from the file. Until this update it stands at 0
    // bytes and not complete.
    reader.download_info.update(load::FullyLoaded, 10000);
    // The file holds ten blocks, 10240 bytes, but the track ends at 10000, so a read from 9500
    // gives 500 bytes and none of the padding. Such a short read leaves end clear; the flag comes
    // with the next read, at 10000. The range 1000 to 3999 touches blocks 0 to 3.
    runReadCases(reader, track,
                 {
                     {"across four blocks", 1000, 3000, 3000, false},
                     {"the padded last block, cut at the size", 9500, 1000, 500, false},
                     {"more than is left", 9000, 5000, 1000, false},
                     {"at the end", 10000, 10, -2, true},
                     {"past the end", 20000, 10, -2, true},
                     {"empty request", 500, 0, 0, false},
                     {"negative position", -1, 10, -3, false},
                     {"negative length", 0, -1, -3, false},
                     {"null buffer", 0, 10, -3, false, true},
                     {"small piece from the cached block", 1001, 7, 7, false},
                 });
}

TEST(AssetReader, AnswersWhileTheTrackDownloads) {
    const std::string track = pattern(2500);
    const std::string path = dudovozi_test::freshFolder("partial") + "/4.trk";
    Asset::Writer writer(path);
    ASSERT_TRUE(writer.write(track.data(), track.size()));  // the last block is not whole yet
    // Opened on the part file while the writer still has it, as a reader is during a download.
    Asset::Reader reader(path + Asset::kPartSuffix, {});
    reader.download_info.update(load::DownloadProgress, 2500);
    runReadCases(reader, track,
                 {
                     {"the whole blocks", 0, 2048, 2048, false},
                     {"up to the last byte written", 0, 2500, 2500, false},
                     {"inside the block being filled", 2048, 10, 10, false},
                     {"at downloaded", 2500, 10, -2, false},
                 });
    // Bytes reported but not in the file (one that was emptied under the
    // reader) are not there yet.
    reader.download_info.update(load::DownloadProgress, 2600);
    // Bytes 2400 to 2499 are in the file, yet the answer is -2 and not a short count of 100:
    // before completion, a read that the file cannot fill up to the reported count copies nothing
    // the caller may use.
    runReadCases(reader, track, {{"past the bytes in the file", 2400, 200, -2, false}});
    reader.download_info.update(load::DownloadProgress, 2500);
    ASSERT_TRUE(writer.flush());
    reader.download_info.update(load::FullyLoaded, 2500);
    // The same reader sees the block that was padded after it was opened. The file is now 3072
    // bytes long, but the read from 2000 stops at the size, 2500, and gives 500 bytes.
    runReadCases(reader, track,
                 {
                     {"the last block once written", 2000, 1000, 500, false},
                     {"at the end once complete", 2500, 10, -2, true},
                 });
}

TEST(AssetReader, AFileThatEndsEarlyEndsTheCompleteTrack) {
    const std::string track = pattern(3072);
    const std::string path = writeTrack(dudovozi_test::freshFolder("short") + "/5.trk", track);
    Asset::Reader reader(path, {});
    // The track is exactly three blocks, so the file stops at 3072 while the reader is told 5000.
    // From 2000 that leaves 1072 bytes, and here end is set together with the data, since no more
    // can follow.
    reader.download_info.update(load::FullyLoaded, 5000);
    runReadCases(reader, track,
                 {
                     {"copies what is there", 2000, 3000, 1072, true},
                     {"nothing there", 3072, 100, 0, true},
                 });
    Asset::Reader pending(path, {});
    pending.download_info.update(load::DownloadProgress, 5000);
    runReadCases(pending, track, {{"not complete: not there yet", 2000, 3000, -2, false}});
}

TEST(AssetReader, WithoutAReadableFileEveryReadFails) {
    Asset::Reader reader(dudovozi_test::freshFolder("nofile") + "/6.trk", {});
    reader.download_info.update(load::FullyLoaded, 100);
    // A missing file is answered before the arguments are looked at: the bad ones give -1 here,
    // where a readable file would give -3.
    runReadCases(reader, "", {{"ordinary", 0, 10, -1, false}, {"bad arguments too", -5, -5, -1, false, true}});

    // A folder opens for reading but every block read fails: an I/O error,
    // not the end of the track.
    Asset::Reader unreadable(dudovozi_test::freshFolder("folder.trk"), {});
    unreadable.download_info.update(load::FullyLoaded, 100);
    runReadCases(unreadable, "", {{"read error", 0, 10, -1, false}});
}

TEST(AssetReader, CompleteNeverGoesBack) {
    // The byte count and the complete flag are loaded as one pair.
    Asset::Reader::DownloadInfo info;
    EXPECT_EQ(info.load(), std::make_pair(0u, false));
    info.update(load::DownloadProgress, 100);
    EXPECT_EQ(info.load(), std::make_pair(100u, false));
    // The count is above the largest signed 32-bit value, so it has to stay unsigned on its way
    // through the pair.
    info.update(load::FullyLoaded, 4000000000u);
    EXPECT_EQ(info.load(), std::make_pair(4000000000u, true));
    // An error takes the count back to 0, but the complete flag stays set once it has been.
    info.update(load::DownloadError, 0);
    EXPECT_EQ(info.load(), std::make_pair(0u, true));
}

// Readers on their own threads read a track to its end while another thread
// downloads it in uneven chunks and reports after each one.
TEST(AssetReader, ReadersFollowADownloadOnAnotherThread) {
    // 292 whole blocks and 992 bytes, so the last block needs padding here too.
    const std::string track = pattern(300000, 9);
    const std::string path = dudovozi_test::freshFolder("concurrent") + "/7.trk";
    Asset asset(7, path, {[](int64_t) {}, [](int64_t, uint64_t) {}, [](int64_t) {}});
    // Creates the writer and its empty part file, so the readers opened next have a file to
    // follow.
    asset.transition_to_not_downloaded();
    constexpr int kReaders = 4;
    std::vector<Asset::Reader*> readers;
    // The readers are opened before any thread starts, so the asset's reader list does not change
    // while the downloader walks through it to report.
    for (int i = 0; i < kReaders; ++i) readers.push_back(static_cast<Asset::Reader*>(asset.open_reader()));
    // Used by the downloader thread alone, to check its own reports.
    auto* probe = static_cast<Asset::Reader*>(asset.open_reader());
    int notYetReadable = 0;

    std::thread downloader([&] {
        std::mt19937 random(3);
        size_t written = 0;
        while (written < track.size()) {
            // Pieces of 1 to 5000 bytes, cut to what is left, end at arbitrary places inside a
            // block. The fixed seed repeats the same pieces on each run.
            const size_t n = std::min<size_t>(1 + random() % 5000, track.size() - written);
            ASSERT_TRUE(asset.writer->write(track.data() + written, n));
            written += n;
            // Reported after the write, never before: readers take the count as a promise that the
            // bytes are in the file.
            asset.notify_readers(load::DownloadProgress, static_cast<uint32_t>(written),
                                 static_cast<uint32_t>(track.size()));
            // Every byte reported is readable at once, wherever the piece ends.
            char last = 0;
            bool end = false;
            if (probe->read(&last, static_cast<int>(written) - 1, 1, &end) != 1 || last != track[written - 1])
                ++notYetReadable;
            if (random() % 8 == 0) std::this_thread::yield();
        }
        // The last block is padded first, because the transition to downloaded lets go of the
        // writer.
        ASSERT_TRUE(asset.writer->flush());
        // Sets asset.size, which notify_all_readers reports as both total and downloaded, so it
        // has to come before that call.
        asset.transition_to_downloaded(track.size());
        // This report sets the complete flag; without it the readers would go on getting -2 with
        // end clear and never leave their loops.
        notify_all_readers(asset, load::FullyLoaded);
    });

    std::vector<std::string> received(kReaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            std::mt19937 random(100 + i);
            std::vector<char> buffer(6000);
            bool end = false;
            while (!end) {
                const int length = 1 + static_cast<int>(random() % buffer.size());
                // What a reader has received so far is also its position, so a lost or doubled
                // piece shifts all that follows and shows in the comparison. A -2 with end set
                // falls through the branches below and ends the loop.
                const int n = readers[i]->read(buffer.data(), static_cast<int>(received[i].size()), length, &end);
                if (n > 0)
                    received[i].append(buffer.data(), n);
                else if (n == -2 && !end)
                    std::this_thread::yield();
                else if (n != -2)
                    return;  // any other answer is a failure, seen below
            }
        });
    }
    downloader.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(notYetReadable, 0);
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(received[i].size(), track.size()) << "reader " << i;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300000
        // bytes.
        EXPECT_TRUE(received[i] == track) << "reader " << i;
    }
}

// The arguments of one recordReport call, kept so that a test can check them after the round.
struct Report {
    void* user;
    int64_t track;
    load::status status;
    int total, downloaded;
    void* reader;
};

// recordReport is a free function with no fixture to write to, so it reaches the running test's
// list through this pointer. It is set from SetUp to TearDown, and a report outside that span
// would dereference null.
std::vector<Report>* reports = nullptr;

void recordReport(dudovozi::client*, void* user, int64_t track, load::status status, int total, int downloaded,
                  void* reader) {
    reports->push_back({user, track, status, total, downloaded, reader});
}

// One asset with track id 8 whose hooks and reports are recorded. The three hooks write to the
// same list as text, so a test can compare their order across kinds as well as their arguments.
class AssetReports : public ::testing::Test {
protected:
    void SetUp() override {
        reports = &seen;
        path = dudovozi_test::freshFolder("asset") + "/8.trk";
        asset = std::make_unique<Asset>(
            8, path,
            Asset::Hooks{[this](int64_t id) { hookCalls.push_back("opened " + std::to_string(id)); },
                         [this](int64_t id, uint64_t size) {
                             hookCalls.push_back("complete " + std::to_string(id) + " " + std::to_string(size));
                         },
                         [this](int64_t id) { hookCalls.push_back("deleted " + std::to_string(id)); }});
    }
    void TearDown() override { reports = nullptr; }
    // The user pointer is how a test tells which reader a report was meant for.
    PartnerLoadCallback target(void* user) { return {nullptr, recordReport, user, 8}; }

    std::vector<Report> seen;
    std::vector<std::string> hookCalls;
    std::string path;
    // Declared last and so destroyed first: the hooks hold this fixture's address and append to
    // hookCalls, which must outlive the asset.
    std::unique_ptr<Asset> asset;
};

TEST_F(AssetReports, TransitionsSetStateStatusAndCallTheHooks) {
    // A new asset is idle: it has no writer and has made no file. The download starts with
    // transition_to_not_downloaded below.
    EXPECT_EQ(asset->state, Asset::not_downloaded);
    EXPECT_EQ(asset->status, Asset::initial_status());
    EXPECT_EQ(asset->status, std::make_pair(load::Cancelled, std::string()));
    EXPECT_FALSE(asset->writer);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(asset->lock.lock().owns_lock);

    std::ofstream(path) << "stale";
    asset->transition_to_not_downloaded();
    EXPECT_TRUE(asset->writer);
    // The stale file goes; the download starts empty beside it.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::file_size(asset->part_path), 0u);
    asset->transition_to_fetching_file_info();
    EXPECT_EQ(asset->state, Asset::fetching_file_info);
    asset->transition_to_downloading();
    EXPECT_EQ(asset->status, std::make_pair(load::DownloadProgress, std::string("Downloading")));
    // Nothing was written, yet the size becomes 1234: it is taken from the argument and not from
    // the file.
    asset->transition_to_downloaded(1234);
    EXPECT_EQ(asset->state, Asset::downloaded);
    EXPECT_EQ(asset->size, 1234u);
    EXPECT_EQ(asset->status, std::make_pair(load::FullyLoaded, std::string("Downloaded")));
    EXPECT_FALSE(asset->writer);

    // Starts over from a finished asset, so that the error below has a writer, a part file and a
    // size to clear.
    asset->transition_to_not_downloaded();
    asset->transition_to_download_error({load::UnknownTrack, "Not found"});
    EXPECT_EQ(asset->state, Asset::download_error);
    EXPECT_EQ(asset->size, 0u);
    EXPECT_EQ(asset->status, std::make_pair(load::UnknownTrack, std::string("Not found")));
    EXPECT_FALSE(asset->writer);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(asset->part_path));
    // "deleted" comes from both moves to not_downloaded and from the error, "complete" from the
    // finished download. The moves to fetching and downloading call no hook, and no reader was
    // opened.
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"deleted 8", "complete 8 1234", "deleted 8", "deleted 8"}));
}

TEST_F(AssetReports, QualityTexts) {
    // The cast makes a quality outside the three named ones, which falls back to the text for
    // medium.
    const std::pair<dudovozi::streamingQuality, const char*> cases[] = {
        {dudovozi::medium, "medium"}, {dudovozi::high, "high"}, {dudovozi::lossless, "lossless"},
        {static_cast<dudovozi::streamingQuality>(7), "medium"}};
    for (const auto& [quality, text] : cases) {
        asset->quality = quality;
        EXPECT_STREQ(asset->asset_quality_to_string(), text);
    }
}

TEST_F(AssetReports, EveryReaderHearsEachReportInOpeningOrder) {
    int first = 1, second = 2;
    void* a = asset->open_reader(target(&first));
    void* quiet = asset->open_reader();
    void* b = asset->open_reader(target(&second));
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"opened 8", "opened 8", "opened 8"}));
    // Opening a reader calls the hook but sends no report; the first one comes with the next
    // round.
    EXPECT_TRUE(seen.empty());

    asset->notify_readers(load::DownloadProgress, 500, 9000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].user, &first);
    EXPECT_EQ(seen[0].track, 8);
    EXPECT_EQ(seen[0].reader, a);
    // The order turns round on the way: notify_readers takes downloaded before total, the callback
    // gets total before downloaded.
    EXPECT_EQ((std::vector<int>{seen[0].total, seen[0].downloaded}), (std::vector<int>{9000, 500}));
    EXPECT_EQ(seen[1].reader, b);
    // A reader opened without a callback adds no report, but its count is updated all the same, so
    // its reads can go on.
    EXPECT_EQ(static_cast<Asset::Reader*>(quiet)->download_info.load(), std::make_pair(500u, false));

    // Set by hand because notify_all_readers takes its numbers from here: FullyLoaded reports 7000
    // of 7000. The error after it reports 0 and 0 although the size is unchanged. Two readers have
    // callbacks, so the rounds start at entries 0, 2 and 4.
    asset->size = 7000;
    notify_all_readers(*asset, load::FullyLoaded);
    EXPECT_EQ((std::vector<int>{seen[2].status, seen[2].total, seen[2].downloaded}),
              (std::vector<int>{load::FullyLoaded, 7000, 7000}));
    notify_all_readers(*asset, load::DownloadError);
    EXPECT_EQ((std::vector<int>{seen[4].status, seen[4].total, seen[4].downloaded}),
              (std::vector<int>{load::DownloadError, 0, 0}));
    EXPECT_EQ(static_cast<Asset::Reader*>(b)->download_info.load(), std::make_pair(0u, true));

    // Reaches a single reader and passes the one number as both total and downloaded.
    dudovozi::notify_reader(*static_cast<Asset::Reader*>(a), load::FullyLoaded, 42);
    EXPECT_EQ((std::vector<int>{seen.back().total, seen.back().downloaded}), (std::vector<int>{42, 42}));
    EXPECT_EQ(seen.back().reader, a);

    // The address matches no open reader, so the call removes nothing.
    asset->close_reader(&first);  // not a reader handle
    EXPECT_EQ(asset->readers.size(), 3u);
    asset->close_reader(quiet);
    EXPECT_EQ(asset->readers.size(), 2u);
}

// A report may open readers (they wait for the next round) and close the
// reader it is about.
Asset* reportedAsset = nullptr;
// Handles in the order they were opened, for comparison with the asset's list after the round.
std::vector<void*> openedDuringReport;

// Changes the reader list while notify_readers is going through it. The new reader reports to
// recordReport and not to this function, so the following round opens no more readers.
void reopenAndClose(dudovozi::client*, void* user, int64_t, load::status, int, int, void* reader) {
    openedDuringReport.push_back(reportedAsset->open_reader(PartnerLoadCallback{nullptr, recordReport, user, 8}));
    reportedAsset->close_reader(reader);
}

TEST_F(AssetReports, AReportMayOpenReadersAndCloseItsOwn) {
    reportedAsset = asset.get();
    openedDuringReport.clear();
    int user = 0;
    // The handle is not kept, because this reader closes itself during its first report.
    asset->open_reader(PartnerLoadCallback{nullptr, reopenAndClose, &user, 8});
    void* plain = asset->open_reader(target(&user));
    // The first reader opens a new one and closes itself, then the plain reader is still reached.
    // The new one stays silent in this round, so one report is recorded.
    asset->notify_readers(load::DownloadProgress, 10, 20);
    ASSERT_EQ(openedDuringReport.size(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reader, plain);
    ASSERT_EQ(asset->readers.size(), 2u);
    EXPECT_EQ(asset->readers[0].get(), plain);
    EXPECT_EQ(asset->readers[1].get(), openedDuringReport[0]);
    // Both remaining readers record this round, the new one for the first time: 1 + 2 = 3.
    asset->notify_readers(load::DownloadProgress, 11, 20);
    EXPECT_EQ(seen.size(), 3u);
    reportedAsset = nullptr;
}

}  // namespace
