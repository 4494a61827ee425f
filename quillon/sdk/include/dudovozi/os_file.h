#pragma once
// Files and folders over the POSIX file interface. Failures come back as
// results (false, 0, an empty text or list), never as exceptions or log
// lines; errno is left as the failing call set it. Any thread may call.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace dudovozi {
namespace os {
namespace file {

// folder + "/" + name; the slash is always inserted.
std::string join(const std::string& folder, const std::string& name);

FILE* open(const char* path, const char* mode);
int close(FILE* handle);

// Creates the file, or truncates an existing one to length 0.
bool touch(const std::string& path);
bool delete_file(const std::string& path);

// Existence tests look the last component up in its parent folder's listing
// and follow symbolic links. Empty paths and paths of 1024 bytes or more do
// not exist.
bool is_reg_file(const std::string& path);
bool is_dir(const std::string& path);

// One mkdir, no parents. The folder is made private to the user whatever
// bits are asked for (they are masked with 0700): it holds logins and tracks.
// True also when something of that name already exists.
bool create_dir(const std::string& path, int permissions);
// True at once when the path is no folder. Symbolic links inside are removed
// as links, never followed. Stops at the first failed deletion (false).
bool delete_dir(const std::string& path);

// Bytes from stat; 0 when stat fails.
uint64_t size(const std::string& path);

// Writes the bytes; returns how many were written, 0 when the file could not
// be opened or not all bytes reached it. A "w" mode replaces the file whole
// through a checked file beside it, so that on any failure the old content
// stays as it was. Files the SDK writes may hold tokens, so they are created
// (and, when replaced, left) readable by the user alone (0600).
uint64_t dump(const std::string& path, const void* bytes, size_t length, const char* mode);
uint64_t dump(const std::string& path, const std::string& bytes, const char* mode);

struct read_result {
    uint64_t count = 0;
    std::unique_ptr<char[]> buffer;  // count bytes plus a zero byte; null when nothing could be opened
};
read_result read(const std::string& path);

// Names (not paths) of the regular files, and with include_folders of the
// subfolders, in the order the platform lists them; "." and ".." never.
std::vector<std::string> list_dir(const std::string& folder, bool include_folders);

// Both '/' and '\' separate components.
std::string get_filename(const std::string& path);  // last component; empty after a trailing separator
std::string get_stem(const std::string& path);      // last component without its last extension

// Copies the whole source into the destination; true even when either
// cannot be opened (nothing is copied then).
bool copy_file(const std::string& source, const std::string& destination);

class FileReader {
public:
    FileReader(const std::string& path, const char* mode);
    virtual ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool opened() const { return handle_ != nullptr; }
    uint64_t size() const { return size_; }
    // size() bytes from the start, or null when not open, empty or short.
    std::unique_ptr<char[]> getContents();
    // length bytes from the start into buffer; false when not open, the
    // recorded size is 0 or below length, or fewer bytes were read.
    bool getContents(char* buffer, uint64_t length);

private:
    FILE* handle_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace file
}  // namespace os
}  // namespace dudovozi
