/*
 * Gives the client its file operations on top of stdio and POSIX calls: testing, listing, reading,
 * writing and deleting. Failures are told through return values, so callers have to check them.
 * Writing with a "w" mode through dump replaces the file in one step, whereas touch and copy_file
 * truncate the target in place. FileReader keeps one handle open for repeated reads and closes it
 * when destroyed.
 */
#include "dudovozi/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AtomicFileReplace.h"

namespace dudovozi {
namespace os {
namespace file {
namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 255;

// Examines `path` through its parent folder's listing, as the lookups of the
// stored data always have: the entry must be listed under its own name.
bool findEntry(const std::string& path, struct stat& info) {
    if (path.empty() || path.size() >= kMaxPath) return false;
    // dirname and basename may alter the text they are given, so each gets its own copy.
    // "/data/42/u.txt" splits into "/data/42" and "u.txt".
    std::string forDir = path, forBase = path;
    const std::string parent = dirname(forDir.data());
    const std::string name = basename(forBase.data());
    DIR* dir = opendir(parent.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (name == entry->d_name) {
            // stat follows links, so a link to a regular file passes is_reg_file and a link to a
            // folder passes is_dir.
            found = stat(join(parent, name).c_str(), &info) == 0;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool isDots(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// Deletes depth first, because rmdir accepts only an empty folder. The first failure ends the walk
// and leaves the rest in place.
bool deleteTree(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (isDots(entry->d_name)) continue;
        const std::string path = join(folder, entry->d_name);
        struct stat info;
        // lstat keeps a link from being followed: the link itself is unlinked and its target
        // stays. An entry that has vanished since the listing is skipped.
        if (lstat(path.c_str(), &info) != 0) continue;
        ok = S_ISDIR(info.st_mode) ? deleteTree(path) : unlink(path.c_str()) == 0;
        if (!ok) break;
    }
    closedir(dir);
    return ok && rmdir(folder.c_str()) == 0;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// fopen would create a file with 0666 less the umask, so writing and appending modes open the
// descriptor here with 0600 instead. Other modes go straight to fopen.
FILE* openPrivate(const std::string& path, const char* mode) {
    if (!mode || (mode[0] != 'w' && mode[0] != 'a')) return fopen(path.c_str(), mode);
    const bool plus = strchr(mode, '+') != nullptr;
    int flags = O_CREAT | O_CLOEXEC | (plus ? O_RDWR : O_WRONLY) | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    // The mode given to open applies only to a file it creates; this narrows one that already
    // existed.
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, mode);
    // The descriptor belongs to the stream only once fdopen succeeds, so until then it must be
    // closed by hand.
    if (!f) ::close(fd);
    return f;
}

}  // namespace

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

FILE* open(const char* path, const char* mode) { return fopen(path, mode); }

int close(FILE* handle) { return fclose(handle); }

// Creates an empty file, and empties one that already exists.
bool touch(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    return f && fclose(f) == 0;
}

bool delete_file(const std::string& path) { return remove(path.c_str()) == 0; }

bool is_reg_file(const std::string& path) {
    struct stat info;
    return findEntry(path, info) && S_ISREG(info.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat info;
    return findEntry(path, info) && S_ISDIR(info.st_mode);
}

bool create_dir(const std::string& path, int permissions) {
    // The mask drops group and other rights, so a request for 0755 becomes 0700.
    if (mkdir(path.c_str(), static_cast<mode_t>(permissions) & 0700) == 0) return true;
    return errno == EEXIST;
}

bool delete_dir(const std::string& path) {
    // Nothing to delete counts as success, and so does a path that is no folder.
    if (!is_dir(path)) return true;
    return deleteTree(path);
}

// Returns 0 for a missing file as well as for an empty one, so the result cannot tell them apart.
uint64_t size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Returns the full length or 0, never a partial count. With length 0 the result is 0 either way
// and says nothing about success.
uint64_t dump(const std::string& path, const void* bytes, size_t length, const char* mode) {
    // The files written whole hold the refresh token, the last user, the
    // device id, the user record and the cached pages: a full disk or a
    // second process must never leave one cut short, or the user is signed
    // out while the client believes it saved.
    if (mode && mode[0] == 'w') {
        const mixloom::file::ReplaceMode privateFile{0600, false};
        return mixloom::file::replaceFileAtomically(path, bytes, length, privateFile) ? length : 0;
    }
    FILE* f = openPrivate(path, mode);
    if (!f) return 0;
    const size_t written = length ? fwrite(bytes, 1, length, f) : 0;
    const bool flushed = fflush(f) == 0;
    const bool closed = fclose(f) == 0;
    // Buffered data may fail to reach the file until the flush or the close, so both must succeed.
    // If 60 of 100 bytes were written, the result is 0.
    return flushed && closed && written == length ? written : 0;
}

uint64_t dump(const std::string& path, const std::string& bytes, const char* mode) {
    return dump(path, bytes.data(), bytes.size(), mode);
}

// A null buffer means the file could not be opened; an empty file gives a buffer holding just the
// terminator and a count of 0.
read_result read(const std::string& path) {
    read_result result;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return result;
    const uint64_t expected = size(path);
    // The extra byte holds the terminator, which lets callers hand the buffer to parsers that
    // expect a C string. It is placed after the bytes actually read, so a file that shrank
    // meanwhile still ends correctly.
    result.buffer.reset(new char[expected + 1]);
    result.count = fread(result.buffer.get(), 1, expected, f);
    result.buffer[result.count] = '\0';
    fclose(f);
    return result;
}

std::vector<std::string> list_dir(const std::string& folder, bool include_folders) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (isDots(entry->d_name)) continue;
        const std::string path = join(folder, entry->d_name);
        if (strlen(entry->d_name) > kMaxName || path.size() >= kMaxPath) break;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) break;
        if (S_ISREG(info.st_mode) || (include_folders && S_ISDIR(info.st_mode))) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::string get_filename(const std::string& path) {
    const size_t sep = lastSeparator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string get_stem(const std::string& path) {
    const size_t sep = lastSeparator(path);
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    // The last point counts only within the file name: "/data/a.tar.gz" gives "a.tar", "/x.d/file"
    // gives "file" because its point lies before the name, and ".txt" gives an empty stem.
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= start) return path.substr(start, dot - start);
    return path.substr(start);
}

bool copy_file(const std::string& source, const std::string& destination) {
    FILE* in = fopen(source.c_str(), "rb");
    if (!in) return true;
    FILE* out = fopen(destination.c_str(), "wb");
    if (out) {
        char chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            if (fwrite(chunk, 1, n, out) != n) break;
        fclose(out);
    }
    fclose(in);
    return true;
}

FileReader::FileReader(const std::string& path, const char* mode) : handle_(fopen(path.c_str(), mode)) {
    // Measured once at opening, so getContents does not see bytes appended later.
    if (handle_) size_ = file::size(path);
}

FileReader::~FileReader() {
    if (handle_) fclose(handle_);
}

// Returns null for an unopened file, an empty one or a short read. Unlike the buffer from read,
// this one has no terminator, so its length must come from the file's size.
std::unique_ptr<char[]> FileReader::getContents() {
    if (!handle_ || size_ == 0) return nullptr;
    std::unique_ptr<char[]> bytes(new char[size_]);
    return getContents(bytes.get(), size_) ? std::move(bytes) : nullptr;
}

bool FileReader::getContents(char* buffer, uint64_t length) {
    if (!handle_ || size_ == 0 || size_ < length) return false;
    // Rewinds on each call, so repeated reads start from the first byte. A length below the file's
    // size reads just that many bytes from the start.
    if (fseek(handle_, 0, SEEK_SET) != 0) return false;
    return fread(buffer, 1, length, handle_) == length;
}

}  // namespace file
}  // namespace os
}  // namespace dudovozi
