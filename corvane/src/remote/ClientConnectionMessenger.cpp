#include "ClientConnectionMessenger.h"

#include <chrono>

#include "CorvaneCheck.h"
#include "HostKey.h"
#include "HostProtocol.h"
#include "LogStatement.h"
#include "RateLimitedLogger.h"
#include "RemoteTexts.h"

using mixloom::LogLevel;

namespace {
// How often a waiting request looks whether the reader thread still runs.
constexpr auto readerCheckInterval = std::chrono::milliseconds(10);

// The lane's introduction, with the key that the plug-in host program on
// this port wrote for its user (empty when it cannot be read: refused then).
Message makeInit(int port, const juce::String& laneId) {
  Message init(messageIds::init);
  init.setProperty(messageIds::laneId, laneId, nullptr);
  init.setProperty(messageIds::hostKey, mixloom::hostkey::readFor(port), nullptr);
  return init;
}
}  // namespace

ClientConnectionMessenger::ClientConnectionMessenger(int port, const juce::String& laneId, Handlers handlers)
    : onAsyncMessage(std::move(handlers.onAsyncMessage)),
      onUnexpectedMessage(std::move(handlers.onUnexpectedMessage)),
      onConnectionLost(std::move(handlers.onConnectionLost)) {
  // The weak-reference anchor is made once here; the reader thread only copies it.
  juce::WeakReference<ClientConnectionMessenger> anchor(this);
  MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::connectingTo + juce::String(port));
  // connectionMade sets `connected` during a successful connect; a hang-up
  // that the reader sees at once has cleared it again by the time we return.
  if (!connectToSocket("127.0.0.1", port, connectTimeoutMs)) connected = false;
  MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::connectionPrefix +
                                  juce::String(connected ? corvane::remote::texts::succeeded : corvane::remote::texts::failed));
  if (connected && isConnected()) {
    sendMessage(makeInit(port, laneId));
    MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::initSent);
  }
}

ClientConnectionMessenger::~ClientConnectionMessenger() {
  closing = true;
  disconnect(10000, Notify::yes);
  masterReference.clear();
}

bool ClientConnectionMessenger::readerStopped() const { return connected && !isConnected(); }

bool ClientConnectionMessenger::isReady() const { return connected && isConnected(); }

void ClientConnectionMessenger::checkConnection() {
  // The reader has ended, so this returns at once and, the framework still
  // counting the connection as made, reports it lost through connectionLost.
  if (readerStopped()) disconnect(1000, Notify::yes);
}

std::optional<Message> ClientConnectionMessenger::sendMessageBlocking(Message message, int timeoutMs) {
  if (!connected) {
    static mixloom::RateLimitedLogger limiter(1.0);
    limiter.writeToLog(LogLevel::ERROR, corvane::remote::texts::sendWhileDisconnected);
    return std::nullopt;
  }
  std::unique_lock lock(mutex);
  mixloom::corvaneCheck(!response.isValid() && !pendingRequest.isValid(), corvane::remote::texts::previousBlockingMessage);
  if (!sendMessage(message)) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::failedToSend + message.getType().toString());
    return std::nullopt;
  }
  pendingRequest = message;
  const auto requestId = hostprotocol::uuidOf(pendingRequest);
  const auto answered = [&] { return response.isValid() && hostprotocol::uuidOf(response) == requestId; };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool stopped = false;
  while (connected && !answered()) {
    if (readerStopped()) {
      stopped = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    responseCondition.wait_until(lock, std::min(deadline, now + readerCheckInterval));
  }
  if (stopped) {
    lock.unlock();
    checkConnection();
    lock.lock();
  }

  if (!connected) {
    static mixloom::RateLimitedLogger lostLimiter(1.0);
    lostLimiter.writeToLog(LogLevel::ERROR, corvane::remote::texts::sendWhileDisconnected);
    pendingRequest = Message();
    response = Message();
    return std::nullopt;
  }
  const bool matched = answered();
  pendingRequest = Message();
  Message result = std::move(response);
  response = Message();
  if (matched) return result;
  MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::timeoutReached + message.getType().toString());
  return std::nullopt;
}

void ClientConnectionMessenger::sendMessageAsync(Message message) {
  std::lock_guard lock(mutex);
  pendingAsyncRequests[hostprotocol::uuidOf(message)] = message;
  sendMessage(message);
}

void ClientConnectionMessenger::connectionMade() { connected = true; }

void ClientConnectionMessenger::connectionLost() {
  const bool wasConnected = connected.exchange(false);
  if (!closing) MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::connectionLost);
  {
    // Taken after `connected` is cleared, so a waiter either sees it cleared
    // or is already waiting when the notification comes.
    std::lock_guard lock(mutex);
    pendingAsyncRequests.clear();
  }
  responseCondition.notify_all();
  if (!wasConnected || closing) return;
  juce::WeakReference<ClientConnectionMessenger> self(this);
  juce::MessageManager::callAsync([self] {
    if (auto* messenger = self.get())
      if (messenger->onConnectionLost) messenger->onConnectionLost();
  });
}

void ClientConnectionMessenger::messageReceived(const juce::MemoryBlock& data) {
  const auto arrival = Message::fromBinaryData(data);
  if (!arrival.isValid()) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::invalidMessage + data.toString());
    return;
  }
  std::lock_guard lock(mutex);
  const auto id = hostprotocol::uuidOf(arrival);
  if (pendingRequest.isValid() && id == hostprotocol::uuidOf(pendingRequest)) {
    response = arrival;
    responseCondition.notify_one();
    return;
  }
  if (const auto it = pendingAsyncRequests.find(id); it != pendingAsyncRequests.end()) {
    pendingAsyncRequests.erase(it);
    juce::WeakReference<ClientConnectionMessenger> self(this);
    juce::MessageManager::callAsync([self, arrival] {
      if (auto* messenger = self.get())
        if (messenger->onAsyncMessage) messenger->onAsyncMessage(arrival);
    });
    return;
  }
  if (onUnexpectedMessage) onUnexpectedMessage(arrival);
}
