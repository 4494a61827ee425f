/*
 * Writes the content to a temporary file, checks it by reading it back, and renames it over the
 * target. The steps depend on this order, because the rename is what makes the new content
 * visible. A failure up to and including the rename deletes the temporary file and leaves the
 * target alone.
 */
#include "AtomicFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // One call may take only part of the data: of 10 bytes it may take 6, and the next round sends
    // the last 4.
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool readBackEquals(const std::string& path, const juce::MemoryBlock& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(64 * 1024);
  size_t offset = 0;
  bool same = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) same = false;
    if (got <= 0) break;
    const auto n = static_cast<size_t>(got);
    // The length test comes first, so memcmp never reads past the end of content when the file is
    // longer.
    if (offset + n > content.getSize() ||
        std::memcmp(static_cast<const char*>(content.getData()) + offset, buffer.data(), n) != 0) {
      same = false;
      break;
    }
    offset += n;
  }
  ::close(fd);
  return same && offset == content.getSize();
}

}  // namespace

bool replaceFileAtomically(const juce::File& target, const juce::MemoryBlock& content) {
  const std::string targetPath = target.getFullPathName().toStdString();
  const std::string folder = target.getParentDirectory().getFullPathName().toStdString();
  std::string temporary = folder + "/." + target.getFileName().toStdString() + ".XXXXXX";
  // The file is made in the target's folder because rename cannot cross file systems; mkostemp
  // fills in the X's in place.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;

  // A new list file gets the usual mode; an existing one keeps its own.
  struct stat status {};
  ::fchmod(fd, ::stat(targetPath.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0644);

  bool written = writeAll(fd, static_cast<const char*>(content.getData()), content.getSize());
  // fsync and close stand left of && so that both run even after a failed write.
  written = (::fsync(fd) == 0) && written;
  written = (::close(fd) == 0) && written;
  if (!written || !readBackEquals(temporary, content) || ::rename(temporary.c_str(), targetPath.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself must survive a power cut too.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}
