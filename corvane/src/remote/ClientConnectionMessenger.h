#pragma once
// The client end of one lane's connection to the plug-in host program: it
// connects to 127.0.0.1 (1000 ms), introduces the lane with `init` and makes
// sure, by the mutual proof of the host key (HostKey.h), that the listener is
// the plug-in host program this user started on the port; a host that cannot
// prove it within handshakeReplyMs is disconnected before anything of it is
// used, and the messenger counts as not connected. It then sends
// requests blocking (waiting for the reply with a time-out) or asynchronously
// (the reply goes to onAsyncMessage on the message thread), and sorts every
// arrival into the waiting request's reply, an asynchronous reply or an
// unsolicited message. It never reconnects.
//
// A lost connection wakes a waiting request at once (it returns nothing) and
// runs onConnectionLost on the message thread, after which no asynchronous
// reply will ever come. A reader thread that stops by itself (the framework's
// reader does so, silently, after a frame with a wrong magic number) counts as
// a lost connection as soon as a request waits or checkConnection runs.
//
// A host that lets a request answered on its connection thread (`process`,
// `getLatency`, `Ping`) time out, or whose socket refuses our bytes, counts
// as stalled until anything arrives from it again. Meanwhile nothing is
// written but a few small `Ping` probes, so a stopped host can never fill the
// socket's buffers and block a send: those three requests fail at once,
// every other blocking request waits up to its own time-out for the host to
// answer again before it is sent, and the requests without a reply are
// refused.
//
// Threads: construction, destruction and the send operations on the
// framework's message thread (the JavaScript thread); arrivals on the
// connection's reader thread, where onUnexpectedMessage runs with `mutex`
// held (it must not send on this messenger).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "Connection.h"

class ClientConnectionMessenger : public InterprocessConnection {
 public:
  static constexpr int connectTimeoutMs = 1000;
  static constexpr int handshakeReplyMs = 1000;
  // How long a listener's key file may be missing before it counts as none.
  static constexpr int keyWaitMs = 250;
  // The most a host may send before it has proved itself.
  static constexpr std::size_t handshakeFrameBytes = 64 * 1024;

  struct Handlers {
    std::function<void(Message)> onAsyncMessage;       // message thread
    std::function<void(Message)> onUnexpectedMessage;  // reader thread, `mutex` held
    std::function<void()> onConnectionLost;            // message thread, once
  };

  // The handlers are in place before the connection opens, so that nothing
  // the host sends at once (a parameter change right after init) is missed.
  // `proofTimeoutMs` bounds the wait for the host's proof.
  ClientConnectionMessenger(int port, const juce::String& laneId, Handlers handlers = {},
                            int proofTimeoutMs = handshakeReplyMs);
  ~ClientConnectionMessenger() override;

  // The reply, or nothing when the request was not sent, the connection is
  // down or lost, or no reply came within timeoutMs.
  std::optional<Message> sendMessageBlocking(Message message, int timeoutMs);
  // The reply, if one comes, goes to onAsyncMessage. False when the bytes
  // were not written (disconnected or stalled); no reply will then come.
  bool sendMessageAsync(Message message);
  // Refused while the host is stalled.
  bool sendMessage(Message message) override;

  // The connection is up and its reader still reads.
  bool isReady() const;
  // Turns a reader thread that stopped by itself into a lost connection.
  void checkConnection();
  // The host let a request time out and has sent nothing since.
  bool isStalled() const { return stalled; }
  // A listener answered on the port but did not prove that it is the user's
  // own plug-in host program (or no key could be read for the port).
  bool hostRefused() const { return refusedHost; }

  void onConnectionMade() override;
  void connectionLost() override;
  void messageReceived(const juce::MemoryBlock& data) override;

  const std::function<void(Message)> onAsyncMessage;
  const std::function<void(Message)> onUnexpectedMessage;
  const std::function<void()> onConnectionLost;

 private:
  bool readerStopped() const;
  // The handshake of the constructor; true once both proofs are exchanged.
  bool proveHost(int port, const juce::String& laneId, int timeoutMs);
  // Both with `mutex` held.
  void enterStall();
  void probeIfDue();

  std::atomic<bool> closing{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> proven{false};
  bool refusedHost = false;
  std::condition_variable responseCondition;
  std::mutex mutex;
  Message pendingRequest;
  Message response;
  std::map<juce::Uuid, Message> pendingAsyncRequests;
  // Probes sent during the current stall whose answer has not come.
  std::set<juce::Uuid> probes;
  double lastProbeMs = 0.0;

  JUCE_DECLARE_WEAK_REFERENCEABLE(ClientConnectionMessenger)
};
