#include "HostKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "LogStatement.h"
#include "PluginCoreTexts.h"

namespace mixloom::hostkey {

namespace {

bool fillRandom(unsigned char* bytes, std::size_t count) {
#if defined(__APPLE__)
  return getentropy(bytes, count) == 0;
#else
  std::size_t done = 0;
  while (done < count) {
    const auto got = getrandom(bytes + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
#endif
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

juce::File fileFor(int port) {
  return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
      .getChildFile("Mixloom")
      .getChildFile("velarium-" + juce::String(port) + ".key");
}

juce::String generate() {
  unsigned char bytes[keyBytes];
  if (!fillRandom(bytes, sizeof bytes)) {
    MIXLOOM_LOG(LogLevel::ERROR, plugin::texts::noRandomSource + juce::String(std::strerror(errno)));
    return {};
  }
  return juce::String::toHexString(bytes, static_cast<int>(sizeof bytes), 0);
}

bool createFileFor(int port, const juce::String& key) {
  if (key.isEmpty()) return false;
  const auto file = fileFor(port);
  const auto folder = file.getParentDirectory();
  if (!folder.isDirectory()) folder.createDirectory();
  const auto path = file.getFullPathName();
  // A file of an earlier run on this port is never reused: its key may be
  // known to whoever read it then. A fresh one is made in its place, and
  // O_EXCL with O_NOFOLLOW never writes through a link or into a file that
  // someone else prepared.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt == 0 && ::unlink(path.toRawUTF8()) == 0) continue;
      break;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.toRawUTF8(), key.getNumBytesAsUTF8());
    ::close(fd);
    if (written) return true;
    ::unlink(path.toRawUTF8());
    break;
  }
  MIXLOOM_LOG(LogLevel::ERROR, plugin::texts::cannotWriteKey + path + ": " + juce::String(std::strerror(errno)));
  return false;
}

juce::String readFor(int port) {
  const int fd = ::open(fileFor(port).getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[keyBytes * 2 + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const auto n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return juce::String::fromUTF8(buffer, static_cast<int>(got)).trim();
}

bool matches(const juce::String& expected, const juce::String& presented) {
  const auto* a = expected.toRawUTF8();
  const auto* b = presented.toRawUTF8();
  const auto lengthA = expected.getNumBytesAsUTF8();
  const auto lengthB = presented.getNumBytesAsUTF8();
  // Every byte of the expected key is compared whatever the presented text
  // holds; only the lengths (which are no secret) decide early.
  unsigned char difference = lengthA == lengthB ? 0 : 1;
  for (std::size_t i = 0; i < lengthA; ++i)
    difference |= static_cast<unsigned char>(a[i] ^ (i < lengthB ? b[i] : 0));
  return lengthA > 0 && difference == 0;
}

void removeFileFor(int port, const juce::String& key) {
  if (key.isNotEmpty() && matches(key, readFor(port))) fileFor(port).deleteFile();
}

}  // namespace mixloom::hostkey
