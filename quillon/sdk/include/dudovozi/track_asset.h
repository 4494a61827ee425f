#pragma once
// The local copy of one streamed track: its file in the asset folder, filled
// by one Writer and read by any number of Readers while it downloads, and the
// download state that the asset manager drives.
//
// File layout: the track's bytes from offset 0 in whole 1024-byte blocks, the
// last block padded with zero bytes once the download has ended (while it
// runs, the file holds exactly the bytes received so far); the track size
// itself lives in the asset and in the tracks table. Positions and byte counts are 32-bit, so tracks
// are served correctly below 2 GiB.
//
// Threads: everything but Reader::read runs with the client-wide lock held.
// Reader::read takes no lock and runs on the host's threads beside progress
// reports from HTTP workers; it sees the download through atomic values and
// the file through its own handle.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dudovozi/os_sync.h"

namespace dudovozi {

struct client;

namespace load {
// The numbers cross to JavaScript unchanged.
enum status : int32_t {
    FullyLoaded = 0,
    DownloadProgress = 1,
    LoginRequired = 2,
    UpdatingUser = 3,
    CantConnect = 4,
    OutOfMemory = 5,
    TooManyTracksOpen = 6,
    DiskError = 9,
    UnknownTrack = 10,
    DownloadError = 11,
    LockerFull = 12,
    AnotherDeviceIsPlaying = 13,
    Cancelled = 14,
};
}  // namespace load

// (client, user data, track id, status, total bytes, downloaded bytes, reader
// handle). Reports that belong to no reader pass -1, -1 and kInvalidReader.
using loadCallback = void (*)(client* sdkClient, void* userData, int64_t trackId, load::status status, int total,
                              int downloaded, void* reader);

// One caller's report target, copied into every reader opened for it. A null
// function makes every report a no-op.
struct PartnerLoadCallback {
    static constexpr void* kInvalidReader = nullptr;

    ::dudovozi::client* client = nullptr;
    loadCallback function = nullptr;
    void* user_data = nullptr;
    int64_t track_id = 0;
};

enum streamingQuality : int32_t { medium = 0, high = 1, lossless = 2 };

class Asset {
public:
    static constexpr size_t kBlockSize = 1024;

    enum State : int32_t { not_downloaded = 0, fetching_file_info = 1, downloading = 2, downloaded = 3, download_error = 4 };

    using Status = std::pair<load::status, std::string>;

    // Keep the tracks table in step with the file; all three must be set.
    struct Hooks {
        std::function<void(int64_t)> opened_reader;
        std::function<void(int64_t, uint64_t)> download_complete;
        std::function<void(int64_t)> deleted_asset;
    };

    class Reader {
    public:
        // Bytes of the track that exist so far, and whether the download has
        // completed. Both live in one atomic word, so a read always sees a
        // pair that was true at one moment.
        class DownloadInfo {
        public:
            void update(load::status status, uint32_t value);
            std::pair<uint32_t, bool> load() const;

        private:
            static constexpr uint64_t kComplete = uint64_t(1) << 32;
            std::atomic<uint64_t> word_{0};
        };

        Reader(const std::string& path, PartnerLoadCallback callback);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Records the progress, then reports it to the callback.
        void callback(load::status status, uint32_t downloaded, uint32_t total);

        // Copies up to `length` bytes at `position` into buffer. Returns the
        // count copied; 0 for an empty request; -1 on an I/O error or a file
        // that could not be opened; -2 when nothing is there yet (with *end
        // set once the download is complete: the end of the track); -3 for a
        // null buffer or a negative position or length. Sets *end to true at
        // the end of the track and never clears it. Any thread; never waits.
        int read(char* buffer, int position, int length, bool* end);

        DownloadInfo download_info;

    private:
        friend class Asset;
        FILE* file = nullptr;
        int32_t cached_block = -1;
        char block[kBlockSize] = {};
        PartnerLoadCallback load_callback;
    };

    // Writes the downloaded bytes to a file beside the asset's own (its path
    // and kPartSuffix), each received piece whole and at once, so that
    // readers with their own handles see every byte as soon as it has been
    // given to write(). Only commit() puts the bytes at the asset's path, so
    // a cut-short download is never found there; files are made 0600, like
    // the login files.
    class Writer {
    public:
        explicit Writer(const std::string& path);  // starts an empty file beside `path`
        ~Writer();                                 // closes the file, pads nothing
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // False without a file or as soon as a write falls short (a full
        // disk, a file size limit); the writer is then spent for this
        // download. Null bytes append zeros.
        bool write(const void* bytes, uint64_t count);
        // Pads the last block with zeros to a whole block; true when it is
        // whole already.
        bool flush();
        // After flush(): makes the file durable, checks that it holds
        // `track_size` bytes in whole blocks, and renames it over the asset's
        // path. False, with nothing renamed, when any step fails.
        bool commit(uint64_t track_size);
        // Bytes given to write() so far.
        uint64_t written() const { return written_; }
        // The reason of the last failed step (errno's text), empty when none.
        const std::string& failure() const { return failure_; }

    private:
        static constexpr uint64_t kWritebackStep = uint64_t(1) << 20;
        bool failed(const char* step);
        bool put(const char* bytes, uint64_t count);
        void start_writeback();
        std::string target;
        std::string beside;
        int fd = -1;
        uint64_t written_ = 0;  // its remainder by the block size is the last block's fill
        uint64_t writeback_from_ = 0;
        std::string failure_;
    };

    static constexpr const char* kPartSuffix = ".part";

    Asset(int64_t id, std::string path, Hooks hooks);
    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

    static Status initial_status() { return {load::Cancelled, std::string()}; }
    const char* asset_quality_to_string() const;

    // The manager calls each only where the download state machine has it;
    // none looks at the current state.
    void transition_to_not_downloaded();
    void transition_to_fetching_file_info();
    void transition_to_downloading();
    void transition_to_downloaded(uint64_t size);
    void transition_to_download_error(Status status);

    // Opens a reader on the file (the one being written while a writer
    // exists: it becomes the asset's file by a rename, so the reader follows
    // it), counts a play, reports nothing; the result is the reader's handle.
    void* open_reader(PartnerLoadCallback callback);
    void* open_reader();
    // Closes the reader of that handle; an unknown handle changes nothing.
    void close_reader(void* handle);
    // Reports to every reader, in opening order. A callback may open readers
    // of this asset (they miss this round) and close its own reader, but not
    // another reader of the same asset.
    void notify_readers(load::status status, uint32_t downloaded, uint32_t total);

    const int64_t id;
    const std::string path;
    const std::string part_path;  // where the running download is written
    streamingQuality quality = medium;
    bool quality_set = false;
    os::thread_synchronizer lock;
    State state = not_downloaded;
    uint64_t size = 0;
    uint64_t expected_size = 0;
    Status status = initial_status();
    std::vector<std::unique_ptr<Reader>> readers;
    std::unique_ptr<Writer> writer;
    Hooks hooks;
};

// (status, 0, 0) to every reader, or (FullyLoaded, size, size).
void notify_all_readers(Asset& asset, load::status status);
// Records `bytes` on one reader and reports it as both total and downloaded.
void notify_reader(Asset::Reader& reader, load::status status, uint32_t bytes);

}  // namespace dudovozi
