#include "Connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "LogStatement.h"
#include "PluginCoreTexts.h"
#include "platform/HostPlatform.h"

using mixloom::LogLevel;
namespace texts = mixloom::plugin::texts;

namespace {

// How often the reader looks at its stop flag and deadline while idle.
constexpr int readerPollMs = 100;

juce::uint32 littleEndianWord(const unsigned char* bytes) {
  return static_cast<juce::uint32>(bytes[0]) | static_cast<juce::uint32>(bytes[1]) << 8 |
         static_cast<juce::uint32>(bytes[2]) << 16 | static_cast<juce::uint32>(bytes[3]) << 24;
}

void putLittleEndianWord(unsigned char* bytes, juce::uint32 word) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
}

}  // namespace

juce::String isoTimeStamp(juce::int64 millisSinceEpoch) {
  // The framework's own form costs several calls of localtime, a wide
  // printf and, through mktime, a look at the time-zone file on every call;
  // this runs on every message sent. One conversion gives the same text.
  const auto seconds = static_cast<std::time_t>(millisSinceEpoch / 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return juce::Time(millisSinceEpoch).toISO8601(true);
  char text[48];
  const double secondsInMinute =
      static_cast<double>(local.tm_sec) + static_cast<double>(millisSinceEpoch % 1000) / 1000.0;
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%06.03f", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, secondsInMinute);
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0)
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
  else
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%+03ld:%02ld", offsetMinutes / 60,
                  std::labs(offsetMinutes) % 60);
  return juce::String(text);
}

InterprocessConnection::InterprocessConnection()
    : juce::InterprocessConnection(false, messageMagicHeader) {}

InterprocessConnection::~InterprocessConnection() {
  // Derived classes disconnect first, while their connectionLost can still
  // run; this call then finds the socket closed and notifies nobody.
  disconnect(10000, juce::InterprocessConnection::Notify::yes);
}

bool InterprocessConnection::connectToSocket(const juce::String& hostName, int portNumber, int timeOutMillisecs) {
  disconnect(-1, Notify::no);
  return juce::InterprocessConnection::connectToSocket(hostName, portNumber, timeOutMillisecs);
}

void InterprocessConnection::connectionMade() {
  onConnectionMade();
  guardReading();
}

void InterprocessConnection::disconnect(int timeoutMs, Notify notify) {
  stopReader();
  juce::InterprocessConnection::disconnect(timeoutMs, notify);
}

void InterprocessConnection::closeConnection() {
  // Whatever of the peer is still buffered is never handed on.
  closed = true;
  std::lock_guard lock(descriptorLock);
  if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
}

void InterprocessConnection::setSendTimeoutMs(int milliseconds) {
  sendTimeoutMs = milliseconds > 0 ? milliseconds : defaultSendTimeoutMs;
}

void InterprocessConnection::setMaxFrameBytes(std::size_t bytes) { maxFrameBytes = std::min(bytes, frameCapBytes); }

void InterprocessConnection::setReadDeadline(double milliseconds) { readDeadline = milliseconds; }

void InterprocessConnection::guardReading() {
  std::lock_guard lock(descriptorLock);
  auto* socket = getSocket();
  if (peer >= 0 || socket == nullptr) return;
  // The framework's reader allocates whatever length a header declares before
  // it looks any further, and stops without a word at a wrong magic number.
  // So the peer's socket is read here instead: the framework's socket object
  // is left holding one end of a local pair, on which its reader waits until
  // this class shuts the other end, and then reports the loss as usual.
  const int original = socket->getRawSocketHandle();
  int pair[2];
  if (original < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  const int mine = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
  if (mine < 0 || !mixloom::platform::replaceDescriptor(pair[0], original)) {
    if (mine >= 0) ::close(mine);
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  ::close(pair[0]);
  ::fcntl(pair[1], F_SETFD, FD_CLOEXEC);
  mixloom::platform::keepSendsFromSignalling(mine);
  const int on = 1;
  // A request and its reply are one frame each way, and the peer waits for
  // the whole of it: no segment may sit waiting for an acknowledgement.
  ::setsockopt(mine, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer = mine;
  standIn = pair[1];
  stopReading = false;
  closed = refusedUnread.load();
  sendTimedOut = false;
  lastSendResult = SendResult::sent;
  reader = std::thread([this] { readFrames(); });
}

void InterprocessConnection::stopReader() {
  stopReading = true;
  closeConnection();
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();
    else
      reader.join();
  }
  std::lock_guard sending(sendLock);
  std::lock_guard lock(descriptorLock);
  if (peer >= 0) ::close(peer);
  if (standIn >= 0) ::close(standIn);
  peer = standIn = -1;
}

void InterprocessConnection::readFrames() {
  unsigned char header[8];
  std::size_t headerBytes = 0;
  juce::MemoryBlock body;
  std::size_t bodyBytes = 0;
  std::size_t bodySize = 0;
  bool inBody = false;

  while (!stopReading && !closed) {
    int timeout = readerPollMs;
    if (const double deadline = readDeadline; deadline > 0) {
      const double left = deadline - juce::Time::getMillisecondCounterHiRes();
      if (left <= 0) {
        MIXLOOM_LOG(LogLevel::WARN, texts::readDeadlinePassed);
        break;
      }
      timeout = std::min(timeout, static_cast<int>(left) + 1);
    }
    pollfd watched[2] = {{peer, POLLIN, 0}, {standIn, POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watched[1].revents != 0) {
      // The framework closed its end (it is disconnecting) or, wrongly,
      // wrote into it; either way nothing of it goes to the peer.
      char drained[256];
      if (::recv(standIn, drained, sizeof drained, MSG_DONTWAIT) <= 0) break;
    }
    if (watched[0].revents == 0) continue;

    bool ended = false;
    while (!ended && !stopReading && !closed) {
      ssize_t got;
      if (!inBody) {
        got = ::recv(peer, header + headerBytes, sizeof header - headerBytes, MSG_DONTWAIT);
      } else {
        got = ::recv(peer, static_cast<char*>(body.getData()) + bodyBytes, bodySize - bodyBytes, MSG_DONTWAIT);
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        ended = true;
        break;
      }
      if (!inBody) {
        headerBytes += static_cast<std::size_t>(got);
        if (headerBytes < sizeof header) continue;
        headerBytes = 0;
        if (littleEndianWord(header) != messageMagicHeader) {
          MIXLOOM_LOG(LogLevel::WARN, texts::wrongMagic);
          ended = true;
          break;
        }
        const std::size_t declared = littleEndianWord(header + 4);
        // The framework's reader skips frames that declare no bytes; so do we.
        if (declared == 0) continue;
        if (declared > maxFrameBytes) {
          MIXLOOM_LOG(LogLevel::ERROR, texts::frameOverCap + juce::String(static_cast<juce::int64>(declared)) +
                                           texts::frameOverCapMiddle +
                                           juce::String(static_cast<juce::int64>(maxFrameBytes.load())) +
                                           texts::frameOverCapEnd);
          ended = true;
          break;
        }
        body.setSize(declared, false);
        bodySize = declared;
        bodyBytes = 0;
        inBody = true;
      } else {
        bodyBytes += static_cast<std::size_t>(got);
        if (bodyBytes < bodySize) continue;
        inBody = false;
        if (closed) break;
        messageReceived(body);
      }
    }
    if (ended) break;
  }
  // The peer goes, and the framework's reader learns it from its end of the
  // pair and reports the loss through connectionLost.
  std::lock_guard lock(descriptorLock);
  if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
  if (standIn >= 0) ::shutdown(standIn, SHUT_RDWR);
}

bool InterprocessConnection::sendMessage(Message message) { return trySendMessage(std::move(message)) == SendResult::sent; }

InterprocessConnection::SendResult InterprocessConnection::trySendMessage(Message message) {
  message.setProperty(timeStampId, isoTimeStamp(juce::Time::currentTimeMillis()), nullptr);
  message.setProperty(hiresTimeStampId, juce::Time::getMillisecondCounterHiRes(), nullptr);
  SendResult result;
  {
    std::lock_guard sending(sendLock);
    // Serialised into the connection's own stream, which keeps its memory
    // from one frame to the next: a process block costs no allocation.
    if (sendStream == nullptr) sendStream = std::make_unique<juce::MemoryOutputStream>();
    sendStream->reset();
    message.writeToStream(*sendStream);
    result = writeFrame(sendStream->getData(), sendStream->getDataSize());
    // A plug-in state may be large; its memory is not kept for the next frame.
    if (sendStream->getDataSize() > keptSendBytes) sendStream.reset();
  }
  lastSendResult = result;
  if (result == SendResult::timedOut) sendTimedOut = true;
  return result;
}

InterprocessConnection::SendResult InterprocessConnection::sendPayload(const juce::MemoryBlock& payload) {
  std::lock_guard sending(sendLock);
  return writeFrame(payload.getData(), payload.getSize());
}

InterprocessConnection::SendResult InterprocessConnection::writeFrame(const void* payload, std::size_t size) {
  unsigned char header[8];
  putLittleEndianWord(header, messageMagicHeader);
  putLittleEndianWord(header + 4, static_cast<juce::uint32>(size));
  return write(header, sizeof header, payload, size);
}

InterprocessConnection::SendResult InterprocessConnection::sendUnframedBytes(const void* data, std::size_t size) {
  std::lock_guard sending(sendLock);
  return write(nullptr, 0, data, size);
}

InterprocessConnection::SendResult InterprocessConnection::write(const unsigned char* header, std::size_t headerSize,
                                                                 const void* body, std::size_t bodySize) {
  int fd;
  {
    std::lock_guard lock(descriptorLock);
    fd = peer;
  }
  if (fd < 0) {
    // Not taken over (or already closed): the framework writes, unbounded.
    if (header == nullptr) return SendResult::failed;
    return sendThroughFramework(juce::MemoryBlock(body, bodySize)) ? SendResult::sent : SendResult::failed;
  }
  const std::size_t total = headerSize + bodySize;
  std::size_t sent = 0;
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < headerSize) parts[count++] = {const_cast<unsigned char*>(header) + sent, headerSize - sent};
    const std::size_t bodySent = sent > headerSize ? sent - headerSize : 0;
    if (bodySize > bodySent)
      parts[count++] = {static_cast<char*>(const_cast<void*>(body)) + bodySent, bodySize - bodySent};
    msghdr frame{};
    frame.msg_iov = parts;
    frame.msg_iovlen = static_cast<decltype(frame.msg_iovlen)>(count);
    const auto written = ::sendmsg(fd, &frame, mixloom::platform::nonBlockingSendFlags());
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, sendTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (sent > 0) {
          // Part of a frame is out: the peer could never find the next
          // header again, so this connection cannot go on.
          MIXLOOM_LOG(LogLevel::WARN, texts::partialSendTimedOut);
          ::shutdown(fd, SHUT_RDWR);
        }
        return SendResult::timedOut;
      }
      continue;
    }
    return SendResult::failed;
  }
  return SendResult::sent;
}

bool InterprocessConnection::sendThroughFramework(const juce::MemoryBlock& frame) {
  // The framework writes with a plain send(): once the peer has gone, the
  // write raises SIGPIPE, which ends any program that does not ignore it
  // (the plug-in host program does not). The signal is held back on this
  // thread while writing, and one that the write raised is taken off again;
  // the failed write is reported through the result as always.
  sigset_t brokenPipe, previous, pendingBefore;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  sigpending(&pendingBefore);
  const bool sent = juce::InterprocessConnection::sendMessage(frame);
  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  if (!sigismember(&pendingBefore, SIGPIPE) && sigismember(&pendingAfter, SIGPIPE)) {
    const timespec immediately{0, 0};
    sigtimedwait(&brokenPipe, nullptr, &immediately);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sent;
}
