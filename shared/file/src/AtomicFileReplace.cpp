/*
 * Builds the new content in a temporary file in the target's own folder and swaps it in with a
 * rename. replaceFileAtomically drives the steps in a fixed order: set the bits, write, sync,
 * close, read back, rename. A failed step makes the later ones be skipped, and its errno is kept
 * aside until the temporary file is unlinked. renameOver is the shared last step, also open to
 * callers that built their own file.
 */
#include "AtomicFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mixloom::file {

namespace {

// A write may take fewer bytes than asked, so the loop goes on from where it ended. With 3000
// bytes and a file-size limit of 1024, the first write takes 1024 and the next one fails.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads the written file through a descriptor of its own, so that what is
// compared is what the file system hands back, not what the writer buffered.
bool readBackEquals(const std::string& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(64 * 1024);
  std::size_t offset = 0;
  bool same = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) same = false;
    if (got <= 0) break;
    const auto n = static_cast<std::size_t>(got);
    // The length is tested first, so memcmp never reads past the caller's data when the file is
    // longer than expected.
    if (offset + n > size || std::memcmp(data + offset, buffer.data(), n) != 0) {
      same = false;
      errno = EIO;
      break;
    }
    offset += n;
  }
  const int readError = errno;
  ::close(fd);
  // A file that ends early matches up to its end, so only the total length shows that it was cut
  // short.
  if (same && offset != size) {
    same = false;
    errno = EIO;
  } else {
    errno = readError;
  }
  return same;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool renameOver(const std::string& beside, const std::string& target) {
  if (::rename(beside.c_str(), target.c_str()) != 0) return false;
  syncFolder(folderOf(target));
  return true;
}

bool replaceFileAtomically(const std::string& target, const void* data, std::size_t size, ReplaceMode mode) {
  const char* bytes = static_cast<const char*>(data);
  // "a/list.xml" gives "a/.list.xml.XXXXXX"; mkostemp overwrites the X characters in place, so the
  // string then holds the real name.
  std::string temporary = folderOf(target) + "/." + nameOf(target) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;

  struct stat status {};
  const bool existed = ::stat(target.c_str(), &status) == 0;
  // The mask drops the file-type bits of st_mode. fchmod then sets the bits exactly, unaffected by
  // the umask.
  const mode_t bits = existed && mode.keepExisting ? (status.st_mode & 07777) : mode.newFile;
  bool written = ::fchmod(fd, bits) == 0;
  written = written && writeAll(fd, bytes, size);
  written = written && ::fsync(fd) == 0;
  // Only meaningful once a step has failed; close and unlink below may change errno.
  int failure = errno;
  // A close can be the first to report a failed write-back (NFS, quotas).
  if (::close(fd) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written && !readBackEquals(temporary, bytes, size)) {
    written = false;
    failure = errno;
  }
  if (written && !renameOver(temporary, target)) {
    written = false;
    failure = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    errno = failure;
  }
  return written;
}

bool replaceFileAtomically(const std::string& target, const std::string& content, ReplaceMode mode) {
  return replaceFileAtomically(target, content.data(), content.size(), mode);
}

}  // namespace mixloom::file
