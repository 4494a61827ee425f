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
  std::lock_guard lock(connectionsLock);
  // Peers that hold a connection without presenting the key are bounded in
  // number: a new one closes the one that has waited longest (a real lane
  // sends its init at once, so it is seldom the one that has waited).
  std::size_t pending = 0;
  for (const auto& held : connections)
    if (!held->isAdmitted()) ++pending;
  for (auto it = connections.begin(); pending >= maxPendingConnections && it != connections.end(); ++it)
    if (!(*it)->isAdmitted()) {
      (*it)->refuse();
      --pending;
    }
  connections.push_back(std::move(connection));
  return raw;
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
