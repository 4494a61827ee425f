#pragma once
// The plug-in host program's end of one lane's connection: it makes the
// lane's plug-in group on `init`, answers Ping and the real-time requests
// (setParameter, getLatency, process) on its own reader thread, hands every
// other message to the framework's message thread through a queue of 256
// slots (at most 255 waiting; a message that finds it full is dropped without
// an answer), and tells the client whenever a hosted plug-in reports a
// parameter change. A reply is the request's own tree with the results, the
// server's processing time and the server's send stamps added.
//
// Threads: created on the listener thread; messageReceived and connectionLost
// on the reader thread; handleMainThreadMessage and destruction on the message
// thread. `connectionLock` guards the group; the base class writes one frame
// at a time, so frames from the two threads never interleave.
//
// A peer is admitted once it has proved that it holds the host key (HostKey.h)
// within admissionTimeMs of connecting: its `init` carries a lane nonce, which
// is answered on the connection thread with the init's own tree, a host nonce
// and the host's proof; the peer's next message must be `laneProof` with its
// proof over both nonces, and only then is the init handled. Until then its
// frames are capped at admissionFrameBytes and nothing else of it is handled:
// any other message, a wrong proof or a late one closes the connection.
//
// The owner of the peer's socket is looked up at accept (PeerOwner.h): a peer
// of another user is closed at once, unread.
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include "Connection.h"
#include "PluginGroup.h"

class ServerConnection : public InterprocessConnection, private juce::AsyncUpdater {
 public:
  static constexpr int queueSlots = 256;

  ServerConnection();
  ~ServerConnection() override;

  void onConnectionMade() override;
  void connectionLost() override;
  void messageReceived(const juce::MemoryBlock& data) override;

  // How long a peer may take to present a valid `init` after connecting,
  // and the largest frame it may send before it has.
  static constexpr int admissionTimeMs = 2000;
  static constexpr std::size_t admissionFrameBytes = 64 * 1024;

  // The key both ends prove; set by the server before the socket is
  // attached. Until the peer has proved it nothing of the peer is handled.
  void setHostKey(const juce::String& key) { hostKey = key; }
  // Whether the peer has proved the key.
  bool isAdmitted() const { return admitted; }
  // Refuses the peer: the connection closes and is removed as a lost one.
  void refuse();

  // Who the peer is, known from onConnectionMade on.
  enum class PeerKind { unknown, owner, stranger };
  PeerKind getPeerKind() const { return peerKind; }
  // Called on the listener thread once the peer's kind is known (a
  // stranger's connection is already closing then).
  std::function<void(ServerConnection&)> onPeerKnown;

  // The lane named by the last `init`; empty before it.
  juce::String getLaneId() const;

  // Run on the message thread after the connection was lost; the server's
  // removal handler deletes the connection from it.
  std::function<void()> onConnectionLost;

  // A reply in the making: the request's tree, and when its handling began.
  struct ResponseMessage {
    explicit ResponseMessage(ServerConnection& connection, const Message& request);
    // Adds serverProcessTimeHires and sends; nothing when the connection is gone.
    void send();

    juce::WeakReference<ServerConnection> connection;
    Message message;
    double startTime;
  };

 protected:
  // One queued message, on the message thread.
  virtual void handleMainThreadMessage(const Message& message);
  // The owner of the peer's socket; tests stand in for a system that cannot tell.
  virtual std::optional<uid_t> ownerOfPeer(int socket) const;
  void handleConnectionThreadMessage(const Message& message);

 private:
  void handleAsyncUpdate() override;
  void pushToMainThread(const Message& message);
  void init(const Message& message);
  // The peer's part of the proof, on the reader thread; false when it refused the peer.
  bool admit(const Message& message);
  void process(const Message& message);
  void loadPluginAsync(const Message& message);
  // The group's operation under the lock; the group exists once queued
  // messages are handled, since only messages after `init` are queued.
  template <typename Operation>
  auto withGroup(Operation operation);

  juce::AudioBuffer<float> processBuffer{2, 2048};
  // The block's playhead, kept so that a block costs no allocation.
  AudioPlayheadDelay processPlayheads;
  mutable std::recursive_mutex connectionLock;
  std::unique_ptr<PluginGroup> pluginGroup;
  juce::String laneId;
  std::array<Message, queueSlots> mainThreadQueue;
  juce::AbstractFifo queueFifo{queueSlots};
  juce::String hostKey;
  std::atomic<bool> admitted{false};
  std::atomic<PeerKind> peerKind{PeerKind::unknown};
  // The proof in progress, on the reader thread only.
  Message introduction;
  juce::String laneNonce;
  juce::String hostNonce;

  JUCE_DECLARE_WEAK_REFERENCEABLE(ServerConnection)
};
