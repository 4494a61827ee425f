#pragma once
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Message.h"

// The framing both programs speak over loopback: the framework's magic
// header, the payload length, then one serialised message.
inline constexpr juce::uint32 messageMagicHeader = 0xF2B49E2Cu;

// The largest payload either end accepts. The protocol's largest messages are
// a plug-in state (`setState`, `getState`) and a process block: a state is
// allowed 64 MiB of bytes, which travel as Base64 text (4/3 of that) inside
// the value tree, with room for the other properties; a process block of
// 2 x 2048 floats is far below it. A frame that declares more is never read:
// the connection is closed and an ERROR line names the size.
inline constexpr std::size_t largestStateBytes = 64u << 20;
inline constexpr std::size_t frameCapBytes = largestStateBytes / 3 * 4 + (1u << 20);

// A wall-clock send stamp: local time with milliseconds and the offset from
// UTC, as the framework's Time::toISO8601 with divider characters writes it.
juce::String isoTimeStamp(juce::int64 millisSinceEpoch);

// How long a send may make no progress before it gives up, unless a
// connection sets its own (setSendTimeoutMs).
inline constexpr int defaultSendTimeoutMs = 1000;

// Base of the client's messenger and of the host program's per-lane
// connection. It stamps and sends, and, once its socket is taken over
// (guardReading), reads the frames itself: each header is checked (magic
// number, size cap) before anything is allocated, and a connection whose
// framing fails is closed at once, which the framework then reports through
// connectionLost as for any lost peer.
//
// Sends never block for good: a send that makes no progress for the send
// time-out gives up with SendResult::timedOut. When some of its bytes had
// already left, the stream is no longer framed and the connection is closed;
// when none had, the connection stays up and may be used again.
class InterprocessConnection : public juce::InterprocessConnection {
 public:
  enum class SendResult { sent, timedOut, failed };

  ~InterprocessConnection() override;

  // Stamps the shared tree (the caller sees the stamps afterwards) and
  // writes one frame. False when unconnected, the write failed or timed out.
  virtual bool sendMessage(Message message);

  // As sendMessage, telling a time-out from a failure.
  SendResult trySendMessage(Message message);

  // The outcome of the last send on this connection, and whether any send
  // timed out since the connection was made (cleared on a new connection).
  SendResult getLastSendResult() const { return lastSendResult; }
  bool hasSendTimedOut() const { return sendTimedOut; }

  // The most a send may wait without progress; 0 or less gives the default.
  void setSendTimeoutMs(int milliseconds);

  // The framework's call, made before its reader thread starts (for a
  // connection accepted by a server and for one made by connectToSocket
  // alike): the derived class's own set-up first, then the socket taken
  // over, so that no byte of the peer is ever read past this class's checks.
  void connectionMade() final;

  // Connects; the socket is taken over inside, before any byte is read
  // (hides the framework's call of the same name).
  bool connectToSocket(const juce::String& hostName, int portNumber, int timeOutMillisecs);

  // Stops this class's reader, then the framework's (hides the framework's
  // call of the same name, so derived destructors stop both).
  void disconnect(int timeoutMs = -1, Notify notify = Notify::yes);

  // Closes the socket from any thread; connectionLost follows on the reader.
  void closeConnection();

 protected:
  InterprocessConnection();

  // A derived class's part of connectionMade, before the socket is taken
  // over (frame limits and deadlines set here hold from the first byte).
  virtual void onConnectionMade() {}

  // From onConnectionMade: the connection is closed as soon as it is taken
  // over, without one byte of the peer read.
  void refuseUnread() { refusedUnread = true; }

  // The largest payload accepted from now on (at most frameCapBytes).
  void setMaxFrameBytes(std::size_t bytes);
  // A deadline on the framework's high-resolution clock (ms) after which the
  // reader closes the connection; 0 for none.
  void setReadDeadline(double milliseconds);

  // Writes one payload framed as every message is; a peer that has gone
  // gives failed, never SIGPIPE.
  SendResult sendPayload(const juce::MemoryBlock& payload);
  // Writes bytes as they are, without a frame header (for tests of peers
  // that break the framing).
  SendResult sendUnframedBytes(const void* data, std::size_t size);

  juce::Identifier timeStampId = messageIds::messageTime;
  juce::Identifier hiresTimeStampId = messageIds::messageMsHires;

 private:
  // Takes the framework's socket over: from then on this class reads every
  // frame on a thread of its own and calls messageReceived from it.
  void guardReading();
  void readFrames();
  // Both with sendLock held.
  SendResult writeFrame(const void* payload, std::size_t size);
  SendResult write(const unsigned char* header, std::size_t headerSize, const void* body, std::size_t bodySize);
  // The framework's own write, for a socket that was never taken over.
  bool sendThroughFramework(const juce::MemoryBlock& payload);
  void stopReader();

  // Our own descriptor of the peer's socket, and our end of the pair that
  // stands in for it in the framework's socket object: the framework's
  // reader waits on its end and reports the loss when we shut ours.
  std::mutex descriptorLock;
  int peer = -1;
  int standIn = -1;
  std::thread reader;
  std::atomic<bool> stopReading{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> refusedUnread{false};
  std::atomic<std::size_t> maxFrameBytes{frameCapBytes};
  std::atomic<double> readDeadline{0.0};
  std::mutex sendLock;
  // The serialised message of the current send, kept for the next one
  // unless it grew beyond keptSendBytes.
  static constexpr std::size_t keptSendBytes = 1u << 20;
  std::unique_ptr<juce::MemoryOutputStream> sendStream;
  std::atomic<int> sendTimeoutMs{defaultSendTimeoutMs};
  std::atomic<SendResult> lastSendResult{SendResult::sent};
  std::atomic<bool> sendTimedOut{false};
};
