#include "Server.h"

#include <algorithm>

#include "LogStatement.h"
#include "ServerTexts.h"

using mixloom::LogLevel;

Server::Server(int port, const juce::String& key, ConnectionFactory makeConnection)
    : factory(std::move(makeConnection)), hostKey(key) {
  if (!factory) factory = [] { return std::make_unique<ServerConnection>(); };
  listening = beginWaitingForSocket(port, "127.0.0.1");
}

Server::~Server() {
  stop();
  std::vector<std::unique_ptr<ServerConnection>> closing;
  {
    std::lock_guard lock(connectionsLock);
    closing.swap(connections);
  }
  closing.clear();
}

std::size_t Server::getNumConnections() const {
  std::lock_guard lock(connectionsLock);
  return connections.size();
}

juce::InterprocessConnection* Server::createConnectionObject() {
  auto connection = factory();
  auto* raw = connection.get();
  raw->setHostKey(hostKey);
  raw->onConnectionLost = [this, raw] {
    auto& logger = *mixloom::Logger::logger;
    if (logger.ShouldLogForLevel(LogLevel::INFO))
      logger.Logs(LogLevel::INFO, mixloom::server::texts::removingConnectionCaller,
                  mixloom::server::texts::removingConnection + raw->getLaneId());
    remove(raw);
  };
  raw->onPeerKnown = [this](ServerConnection& known) { makeRoomFor(known); };
  std::lock_guard lock(connectionsLock);
  connections.push_back(std::move(connection));
  return raw;
}

void Server::makeRoomFor(ServerConnection& arrived) {
  // The owner's connections never wait behind anyone's, and a stranger's
  // are closed already. Only where the system cannot tell who connects are
  // waiting peers bounded: a new one closes the one that has waited longest
  // (a real lane proves itself at once, so it is seldom the one that waited).
  if (arrived.getPeerKind() != ServerConnection::PeerKind::unknown) return;
  std::lock_guard lock(connectionsLock);
  std::size_t pending = 0;
  for (const auto& held : connections)
    if (held.get() != &arrived && !held->isAdmitted() && held->getPeerKind() == ServerConnection::PeerKind::unknown)
      ++pending;
  for (auto it = connections.begin(); pending >= maxPendingConnections && it != connections.end(); ++it)
    if (it->get() != &arrived && !(*it)->isAdmitted() && (*it)->getPeerKind() == ServerConnection::PeerKind::unknown) {
      (*it)->refuse();
      --pending;
    }
}

void Server::remove(ServerConnection* connection) {
  std::unique_ptr<ServerConnection> leaving;
  {
    std::lock_guard lock(connectionsLock);
    const auto it = std::find_if(connections.begin(), connections.end(),
                                 [connection](const auto& held) { return held.get() == connection; });
    if (it == connections.end()) return;
    leaving = std::move(*it);
    connections.erase(it);
  }
  // Deleted outside the lock: its destructor waits for its reader thread.
  leaving.reset();
}
