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

// A stopped host reads nothing, so whatever we write while it is stalled stays
// in the socket's buffers; a few probes of a couple of hundred bytes cannot
// fill them, and one more each second finds a host that lost an answer.
constexpr double probeIntervalMs = 1000.0;
constexpr std::size_t maxProbesInFlight = 8;

// The host answers these on its connection thread, which nothing there holds
// for long: a time-out means the whole host has stopped answering.
bool answeredOnConnectionThread(const juce::Identifier& type) {
  return type == messageIds::process || type == messageIds::getLatency || type == messageIds::ping;
}

}  // namespace

ClientConnectionMessenger::ClientConnectionMessenger(int port, const juce::String& laneId, Handlers handlers,
                                                     int proofTimeoutMs)
    : onAsyncMessage(std::move(handlers.onAsyncMessage)),
      onUnexpectedMessage(std::move(handlers.onUnexpectedMessage)),
      onConnectionLost(std::move(handlers.onConnectionLost)) {
  // The weak-reference anchor is made once here; the reader thread only copies it.
  juce::WeakReference<ClientConnectionMessenger> anchor(this);
  MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::connectingTo + juce::String(port));
  // onConnectionMade sets `connected` during a successful connect; a hang-up
  // that the reader sees at once has cleared it again by the time we return.
  if (!connectToSocket("127.0.0.1", port, connectTimeoutMs)) connected = false;
  MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::connectionPrefix +
                                  juce::String(connected ? corvane::remote::texts::succeeded : corvane::remote::texts::failed));
  if (connected && isConnected()) {
    if (proveHost(port, laneId, proofTimeoutMs)) {
      MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::initSent);
    } else {
      // Nothing of a host that cannot prove itself is used: for the lane it
      // is as if no host had answered.
      refusedHost = true;
      connected = false;
      disconnect(1000, Notify::no);
    }
  }
}

bool ClientConnectionMessenger::proveHost(int port, const juce::String& laneId, int timeoutMs) {
  namespace hostkey = mixloom::hostkey;
  // The key of the plug-in host program that this user started on the port;
  // without it no host can be told from any other listener.
  auto key = hostkey::readFor(port);
  // The program listens first and writes its key just after: a lane that
  // connects in between finds the file a moment later.
  for (int waited = 0; key.isEmpty() && waited < keyWaitMs; waited += 5) {
    juce::Thread::sleep(5);
    key = hostkey::readFor(port);
  }
  const auto nonce = hostkey::makeNonce();
  if (key.isEmpty() || nonce.isEmpty()) return false;
  Message init(messageIds::init);
  init.setProperty(messageIds::laneId, laneId, nullptr);
  init.setProperty(messageIds::laneNonce, nonce, nullptr);
  const auto answer = sendMessageBlocking(init, timeoutMs);
  if (!answer) return false;
  const auto hostNonce = answer->getProperty(messageIds::hostNonce).toString();
  if (!hostkey::proves(key, hostkey::Side::host, nonce, hostNonce,
                       answer->getProperty(messageIds::hostProof).toString()))
    return false;
  Message proof(messageIds::laneProof);
  proof.setProperty(messageIds::laneProof, hostkey::proof(key, hostkey::Side::lane, nonce, hostNonce), nullptr);
  proven = true;
  setMaxFrameBytes(frameCapBytes);
  return sendMessage(proof);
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
  const auto type = message.getType();
  if (stalled) {
    probeIfDue();
    // Every audio block would wait out its time-out again: it passes at once.
    if (answeredOnConnectionThread(type)) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    responseCondition.wait_until(lock, until, [&] { return !stalled || !connected; });
    if (stalled || !connected) {
      MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::timeoutReached + type.toString());
      return std::nullopt;
    }
  }
  mixloom::corvaneCheck(!response.isValid() && !pendingRequest.isValid(), corvane::remote::texts::previousBlockingMessage);
  if (!sendMessage(message)) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::failedToSend + type.toString());
    // Bytes that could not be written in time mean a host that does not read.
    if (connected && isConnected()) enterStall();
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
  MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::timeoutReached + type.toString());
  if (answeredOnConnectionThread(type)) enterStall();
  return std::nullopt;
}

void ClientConnectionMessenger::enterStall() {
  if (stalled.exchange(true)) return;
  MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::hostStalled);
  probes.clear();
  lastProbeMs = 0.0;
  probeIfDue();
}

void ClientConnectionMessenger::probeIfDue() {
  const double now = juce::Time::getMillisecondCounterHiRes();
  if (probes.size() >= maxProbesInFlight || now - lastProbeMs < probeIntervalMs) return;
  Message probe(messageIds::ping);
  lastProbeMs = now;
  probes.insert(hostprotocol::uuidOf(probe));
  // Past our own refusal, which holds everything else back while stalled.
  InterprocessConnection::sendMessage(probe);
}

bool ClientConnectionMessenger::sendMessage(Message message) {
  if (stalled) {
    static mixloom::RateLimitedLogger limiter(1.0);
    limiter.writeToLog(LogLevel::ERROR, corvane::remote::texts::refusedWhileStalled + message.getType().toString());
    return false;
  }
  return InterprocessConnection::sendMessage(std::move(message));
}

bool ClientConnectionMessenger::sendMessageAsync(Message message) {
  std::lock_guard lock(mutex);
  const auto id = hostprotocol::uuidOf(message);
  pendingAsyncRequests[id] = message;
  if (sendMessage(message)) return true;
  pendingAsyncRequests.erase(id);
  return false;
}

void ClientConnectionMessenger::onConnectionMade() {
  // Until the host has proved itself it gets no room for more than its answer.
  setMaxFrameBytes(handshakeFrameBytes);
  connected = true;
}

void ClientConnectionMessenger::connectionLost() {
  const bool wasConnected = connected.exchange(false);
  if (!closing) MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::connectionLost);
  {
    // Taken after `connected` is cleared, so a waiter either sees it cleared
    // or is already waiting when the notification comes.
    std::lock_guard lock(mutex);
    pendingAsyncRequests.clear();
    probes.clear();
    stalled = false;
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
  if (!proven) {
    // Before its proof the host may send its answer to our init and nothing
    // else: no event, no reply, not even a log line of its bytes. The answer
    // goes on as the waiting request's reply.
    bool answersInit;
    {
      std::lock_guard lock(mutex);
      answersInit = arrival.isValid() && arrival.getType() == messageIds::init && pendingRequest.isValid() &&
                    hostprotocol::uuidOf(arrival) == hostprotocol::uuidOf(pendingRequest);
    }
    if (!answersInit) {
      closeConnection();
      return;
    }
  }
  if (!arrival.isValid()) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::invalidMessage + data.toString());
    return;
  }
  std::unique_lock lock(mutex);
  const auto id = hostprotocol::uuidOf(arrival);
  if (stalled.exchange(false)) {
    MIXLOOM_LOG(LogLevel::INFO, corvane::remote::texts::hostAnswersAgain);
    responseCondition.notify_all();
  }
  if (probes.erase(id) > 0) return;
  if (pendingRequest.isValid() && id == hostprotocol::uuidOf(pendingRequest)) {
    response = arrival;
    // Woken once the lock is free, so that it does not wake only to wait for it.
    lock.unlock();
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
