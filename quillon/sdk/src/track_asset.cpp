#include "dudovozi/track_asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "AtomicFileReplace.h"
#include "dudovozi/os_file.h"

namespace dudovozi {

void Asset::Reader::DownloadInfo::update(load::status status, uint32_t value) {
    uint64_t seen = word_.load();
    uint64_t wanted;
    do {
        wanted = (seen & kComplete) | value;
        if (status == load::FullyLoaded) wanted |= kComplete;
    } while (!word_.compare_exchange_weak(seen, wanted));
}

std::pair<uint32_t, bool> Asset::Reader::DownloadInfo::load() const {
    const uint64_t word = word_.load();
    return {static_cast<uint32_t>(word), (word & kComplete) != 0};
}

Asset::Reader::Reader(const std::string& path, PartnerLoadCallback callback) : load_callback(callback) {
    file = fopen(path.c_str(), "rb");
    // Unbuffered: a stdio buffer may answer a seek from bytes it read earlier,
    // which replays a file that has been emptied and downloaded again.
    if (file) setvbuf(file, nullptr, _IONBF, 0);
}

Asset::Reader::~Reader() {
    if (file) fclose(file);
}

void Asset::Reader::callback(load::status status, uint32_t downloaded, uint32_t total) {
    download_info.update(status, downloaded);
    // Copied first: the callback may close this very reader.
    const PartnerLoadCallback target = load_callback;
    if (target.function)
        target.function(target.client, target.user_data, target.track_id, status, static_cast<int>(total),
                        static_cast<int>(downloaded), this);
}

int Asset::Reader::read(char* buffer, int position, int length, bool* end) {
    if (!file) return -1;
    if (!buffer || position < 0 || length < 0) return -3;
    const auto [downloaded, complete] = download_info.load();
    if (static_cast<uint32_t>(position) >= downloaded) {
        if (complete) *end = true;
        return -2;
    }
    uint32_t remaining = std::min(static_cast<uint32_t>(length), downloaded - static_cast<uint32_t>(position));
    if (remaining == 0) return 0;

    int copied = 0;
    for (;;) {
        const int32_t index = position >> 10;
        if (index != cached_block) {
            clearerr(file);
            if (fseek(file, static_cast<long>(index) * static_cast<long>(kBlockSize), SEEK_SET) != 0) return -1;
            char work[kBlockSize];
            const size_t got = fread(work, 1, kBlockSize, file);
            if (got < kBlockSize) {
                if (!feof(file)) return -1;
                // The block the download is filling: the bytes of it that
                // are in the file are readable now (the download reports
                // only bytes it has written). It is not kept, as it grows.
                const uint32_t offset = static_cast<uint32_t>(position) & (kBlockSize - 1);
                const uint32_t n = std::min<uint32_t>(remaining, kBlockSize - offset);
                if (offset + n > got) {
                    if (complete) {
                        *end = true;
                        return copied;
                    }
                    return -2;
                }
                memcpy(buffer + copied, work + offset, n);
                copied += static_cast<int>(n);
                position += static_cast<int>(n);
                remaining -= n;
                if (remaining == 0) return copied;
                continue;
            }
            memcpy(block, work, kBlockSize);
            cached_block = index;
        }
        const uint32_t offset = static_cast<uint32_t>(position) & (kBlockSize - 1);
        const uint32_t n = std::min<uint32_t>(remaining, kBlockSize - offset);
        memcpy(buffer + copied, block + offset, n);
        copied += static_cast<int>(n);
        position += static_cast<int>(n);
        remaining -= n;
        if (remaining == 0) return copied;
    }
}

namespace {

// Created 0600 (the umask may only take bits away), like the login files.
int create_private(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

Asset::Writer::Writer(const std::string& path)
    : target(path), beside(path + kPartSuffix), fd(create_private(beside)) {
    if (fd < 0) failed("create");
}

Asset::Writer::~Writer() {
    if (fd >= 0) close(fd);
}

bool Asset::Writer::failed(const char* step) {
    failure_ = std::string(step) + ": " + (errno ? strerror(errno) : "short write");
    return false;
}

// One system call per piece (more only when the kernel takes part of it);
// no copy is kept, so what is written is what readers find in the file.
bool Asset::Writer::put(const char* bytes, uint64_t count) {
    while (count > 0) {
        errno = 0;
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("write");
        bytes += n;
        count -= static_cast<uint64_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

// The disk starts writing what has arrived at every progress point of
// kWritebackStep bytes, without waiting for it, so that the sync before the
// commit has only the last stretch left to wait for.
void Asset::Writer::start_writeback() {
    if (written_ - writeback_from_ < kWritebackStep) return;
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fd, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                    SYNC_FILE_RANGE_WRITE);
#endif
    writeback_from_ = written_;
}

bool Asset::Writer::write(const void* bytes, uint64_t count) {
    if (fd < 0) return false;
    if (count == 0) return true;
    if (bytes) {
        if (!put(static_cast<const char*>(bytes), count)) return false;
        start_writeback();
        return true;
    }
    static const char zeros[kBlockSize] = {};
    while (count > 0) {
        const uint64_t n = std::min<uint64_t>(count, kBlockSize);
        if (!put(zeros, n)) return false;
        count -= n;
    }
    return true;
}

bool Asset::Writer::flush() {
    const uint64_t fill = written_ % kBlockSize;
    if (fill == 0) return true;
    if (fd < 0) return false;
    static const char zeros[kBlockSize] = {};
    return put(zeros, kBlockSize - fill);
}

bool Asset::Writer::commit(uint64_t track_size) {
    if (fd < 0) return failed("commit");
    // The data and the length (what reading it back needs) are on the disk
    // before the name says the track is there.
    if (fdatasync(fd) != 0) return failed("sync");
    struct stat info;
    if (fstat(fd, &info) != 0) return failed("stat");
    const uint64_t blocks = (track_size + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (static_cast<uint64_t>(info.st_size) != blocks) {
        failure_ = "length " + std::to_string(info.st_size) + " instead of " + std::to_string(blocks);
        return false;
    }
    const bool closed = close(fd) == 0;
    fd = -1;
    if (!closed) return failed("close");
    if (!mixloom::file::renameOver(beside, target)) return failed("rename");
    return true;
}

Asset::Asset(int64_t id_, std::string path_, Hooks hooks_)
    : id(id_), path(std::move(path_)), part_path(path + kPartSuffix), hooks(std::move(hooks_)) {}

const char* Asset::asset_quality_to_string() const {
    switch (quality) {
        case lossless:
            return "lossless";
        case high:
            return "high";
        default:
            return "medium";
    }
}

void Asset::transition_to_not_downloaded() {
    state = not_downloaded;
    size = 0;
    status = initial_status();
    // The old writer goes first, so that nothing it still holds can reach
    // the new download's file. The old file goes at once (its space with it);
    // readers that still hold it keep reading what it held.
    writer.reset();
    os::file::delete_file(path);
    writer = std::make_unique<Writer>(path);
    hooks.deleted_asset(id);
}

void Asset::transition_to_fetching_file_info() { state = fetching_file_info; }

void Asset::transition_to_downloading() {
    state = downloading;
    status = {load::DownloadProgress, "Downloading"};
}

void Asset::transition_to_downloaded(uint64_t size_) {
    state = downloaded;
    size = size_;
    status = {load::FullyLoaded, "Downloaded"};
    writer.reset();
    hooks.download_complete(id, size);
}

void Asset::transition_to_download_error(Status status_) {
    state = download_error;
    size = 0;
    status = std::move(status_);
    writer.reset();
    os::file::delete_file(path);
    os::file::delete_file(part_path);
    hooks.deleted_asset(id);
}

void* Asset::open_reader(PartnerLoadCallback callback) {
    Reader* handle = nullptr;
    try {
        auto reader = std::make_unique<Reader>(state != downloaded && writer ? part_path : path, callback);
        handle = reader.get();
        readers.push_back(std::move(reader));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    hooks.opened_reader(id);
    return handle;
}

void* Asset::open_reader() { return open_reader(PartnerLoadCallback{}); }

void Asset::close_reader(void* handle) {
    auto found = std::find_if(readers.begin(), readers.end(),
                              [handle](const std::unique_ptr<Reader>& r) { return r.get() == handle; });
    if (found != readers.end()) readers.erase(found);
}

void Asset::notify_readers(load::status status_, uint32_t downloaded, uint32_t total) {
    std::vector<Reader*> round;
    round.reserve(readers.size());
    for (const auto& reader : readers) round.push_back(reader.get());
    for (Reader* reader : round) reader->callback(status_, downloaded, total);
}

void notify_all_readers(Asset& asset, load::status status) {
    if (status == load::FullyLoaded) {
        const auto size = static_cast<uint32_t>(asset.size);
        asset.notify_readers(status, size, size);
    } else {
        asset.notify_readers(status, 0, 0);
    }
}

void notify_reader(Asset::Reader& reader, load::status status, uint32_t bytes) { reader.callback(status, bytes, bytes); }

}  // namespace dudovozi
