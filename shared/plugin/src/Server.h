#pragma once
// The plug-in host program's listener on 127.0.0.1: one ServerConnection per
// accepted socket, removed and deleted on the message thread once its
// connection is lost.
//
// Threads: construction and destruction on the message thread; connections
// are added on the listener thread and removed on the message thread, both
// under `connectionsLock`.
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ServerConnection.h"

class Server : public juce::InterprocessConnectionServer {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<ServerConnection>()>;

  // Peers of another user (where the system can tell, PeerOwner.h) are
  // closed at accept; the owner's are never turned away for others'. Where
  // the system cannot tell, at most this many connections wait to prove
  // themselves at once, and a new one beyond it closes the one that has
  // waited longest.
  static constexpr std::size_t maxPendingConnections = 16;

  // Listens at once; see isListening. Port 0 lets the system choose. Only a
  // peer that proves it holds `hostKey` is served. Test servers pass a
  // factory of their own kind of connection.
  Server(int port, const juce::String& hostKey, ConnectionFactory factory = {});
  ~Server() override;

  bool isListening() const { return listening; }
  int getPort() const { return getBoundPort(); }
  std::size_t getNumConnections() const;

 private:
  juce::InterprocessConnection* createConnectionObject() override;
  void remove(ServerConnection* connection);
  void makeRoomFor(ServerConnection& arrived);

  ConnectionFactory factory;
  juce::String hostKey;
  bool listening = false;
  mutable std::mutex connectionsLock;
  std::vector<std::unique_ptr<ServerConnection>> connections;
};
