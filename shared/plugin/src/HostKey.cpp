#include "HostKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "LogStatement.h"
#include "PluginCoreTexts.h"
#include "platform/HostPlatform.h"

namespace mixloom::hostkey {

namespace {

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

juce::String randomHex() {
  unsigned char bytes[keyBytes];
  if (!platform::fillRandom(bytes, sizeof bytes)) {
    MIXLOOM_LOG(LogLevel::ERROR, plugin::texts::noRandomSource + juce::String(std::strerror(errno)));
    return {};
  }
  return juce::String::toHexString(bytes, static_cast<int>(sizeof bytes), 0);
}

// Each side signs under its own label, so a proof one side made can never
// pass as the other's.
const char* labelOf(Side side) { return side == Side::host ? "velarium host proof" : "velarium lane proof"; }
}  // namespace

juce::File fileFor(int port) {
  return platform::configurationFolder().getChildFile("Mixloom").getChildFile("velarium-" + juce::String(port) + ".key");
}

juce::String generate() { return randomHex(); }

juce::String makeNonce() { return randomHex(); }

bool isNonce(const juce::String& text) {
  return text.length() == keyBytes * 2 && text.containsOnly("0123456789abcdef");
}

juce::String proof(const juce::String& key, Side side, const juce::String& laneNonce, const juce::String& hostNonce) {
  if (key.isEmpty()) return {};
  const juce::String signed_ = juce::String(labelOf(side)) + "|" + laneNonce + "|" + hostNonce;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.toRawUTF8(), static_cast<int>(key.getNumBytesAsUTF8()),
           reinterpret_cast<const unsigned char*>(signed_.toRawUTF8()), signed_.getNumBytesAsUTF8(), digest,
           &length) == nullptr)
    return {};
  return juce::String::toHexString(digest, static_cast<int>(length), 0);
}

bool proves(const juce::String& key, Side side, const juce::String& laneNonce, const juce::String& hostNonce,
            const juce::String& presented) {
  if (key.isEmpty() || !isNonce(laneNonce) || !isNonce(hostNonce)) return false;
  return matches(proof(key, side, laneNonce, hostNonce), presented);
}

WrittenFile createFileFor(int port, const juce::String& key) {
  if (key.isEmpty()) return {};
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
    struct stat made {};
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.toRawUTF8(), key.getNumBytesAsUTF8()) &&
                         ::fstat(fd, &made) == 0;
    ::close(fd);
    if (written) return {made.st_dev, made.st_ino, true};
    ::unlink(path.toRawUTF8());
    break;
  }
  MIXLOOM_LOG(LogLevel::ERROR, plugin::texts::cannotWriteKey + path + ": " + juce::String(std::strerror(errno)));
  return {};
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

void removeFileFor(int port, const juce::String& key, const WrittenFile& written) {
  if (!written.valid || key.isEmpty()) return;
  const auto path = fileFor(port).getFullPathName();
  // A program that started on the port after us has made a file of its own
  // in place of ours: another inode, whatever it holds.
  struct stat now {};
  if (::lstat(path.toRawUTF8(), &now) != 0 || now.st_dev != written.device || now.st_ino != written.inode) return;
  if (matches(key, readFor(port))) ::unlink(path.toRawUTF8());
}

}  // namespace mixloom::hostkey
