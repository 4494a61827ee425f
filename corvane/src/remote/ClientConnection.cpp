#include "ClientConnection.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "LogStatement.h"
#include "RateLimitedLogger.h"
#include "RemoteTexts.h"
#include "SampleDelay.h"

using mixloom::LogLevel;

namespace {

// How often pending asynchronous loads are checked for a lost connection
// and for their deadline.
constexpr int pendingLoadCheckMs = 100;

// The audio path tries a host that is gone at most this often: each try
// costs a connect and two log lines.
constexpr double audioConnectIntervalMs = 1000.0;

template <typename Result>
Result unreachable() {
  Result result;
  result.errorMessage = corvane::remote::texts::couldNotReach;
  return result;
}

Message withPluginId(const juce::Identifier& type, const PluginInstanceId& id) {
  Message message(type);
  message.setProperty(messageIds::pluginId, id);
  return message;
}

Message loadRequest(const juce::Identifier& type, const juce::PluginDescription& description,
                    const std::optional<PluginInstanceId>& instanceId) {
  Message message(type);
  message.setProperty(messageIds::pluginDescription,
                      juce::VariantConverter<juce::PluginDescription>::toVar(description), nullptr);
  if (instanceId) message.setProperty(messageIds::pluginId, *instanceId);
  return message;
}

}  // namespace

ClientConnection::ClientConnection(int hostPort, const juce::String& lane) : port(hostPort), laneName(lane) {
  // The weak-reference anchor is made before the reader thread starts; that
  // thread only copies it.
  juce::WeakReference<ClientConnection> anchor(this);
  // The message loop calls a descriptor's callback once per turn while it is
  // readable, unlike its own queue, which it empties in one go however much
  // is posted meanwhile: so the changes are handed over a turn's share at a time.
  wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeup >= 0)
    juce::LinuxEventLoop::registerFdCallback(wakeup, [anchor](int) {
      if (auto* group = anchor.get()) group->deliverParameterChanges();
    });
  connect();
  metrics.startTimeMs = juce::Time::currentTimeMillis();
}

void ClientConnection::connect(Use use) {
  // The messenger is ours and goes first when we do, so these never outlive
  // us; a replaced messenger takes its posted calls with it.
  ClientConnectionMessenger::Handlers handlers;
  handlers.onAsyncMessage = [this](Message reply) { handleLoadReply(reply); };
  handlers.onUnexpectedMessage = [this](Message event) { handleEvent(event); };
  handlers.onConnectionLost = [this] { failPendingLoads(); };
  messenger.reset();
  messenger = std::make_unique<ClientConnectionMessenger>(
      port, laneName, std::move(handlers),
      use == Use::audio ? hostprotocol::quickReplyMs : ClientConnectionMessenger::handshakeReplyMs);
  wasReady = messenger->isReady();
  // A listener that is not the user's plug-in host is tried again like a
  // lost host, and told once until a real one answers.
  if (wasReady) {
    impostorReported = false;
  } else if (messenger->hostRefused() && !std::exchange(impostorReported, true)) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::hostNotProven + juce::String(port) +
                                     corvane::remote::texts::hostNotProvenEnd);
  }
}

bool ClientConnection::reconnectIfDown(Use use) {
  messenger->checkConnection();
  if (messenger->isReady()) return true;
  if (wasReady) {
    // Seen here on the message thread, before the messenger's posted report
    // can run; the host's group is gone with everything we had put there.
    wasReady = false;
    lossUnreported = true;
    heldPlugins.clear();
    mayHoldUnknownPlugin = false;
    lastKnownLatency = 0;
    failPendingLoads();
  }
  const double now = juce::Time::getMillisecondCounterHiRes();
  if (use == Use::audio && now < nextAudioConnectMs) return false;
  nextAudioConnectMs = now + audioConnectIntervalMs;
  connect(use);
  return wasReady;
}

bool ClientConnection::takeLossReport() { return std::exchange(lossUnreported, false); }

ClientConnection::~ClientConnection() {
  stopTimer();
  // Disconnect before the callbacks go, so no reply can reach one being destroyed.
  messenger.reset();
  pendingLoadCallbacks.clear();
  if (wakeup >= 0) {
    juce::LinuxEventLoop::unregisterFdCallback(wakeup);
    ::close(wakeup);
  }
}

bool ClientConnection::isReady() const { return messenger->isReady(); }

std::optional<Message> ClientConnection::request(const Message& message, int timeoutMs) const {
  auto reply = messenger->sendMessageBlocking(message, timeoutMs);
  analyzeMessageTime(reply);
  return reply;
}

void ClientConnection::analyzeMessageTime(const std::optional<Message>& reply) const {
  if (!reply) return;
  const double processing = reply->getProperty(messageIds::serverProcessTimeHires);
  const double sent = reply->getProperty(messageIds::messageMsHires);
  const double roundTrip = std::abs(juce::Time::getMillisecondCounterHiRes() - sent);
  metrics.addMeasurement(reply->getType(), roundTrip, processing);
}

void ClientConnection::setParameter(const PluginInstanceId& id, const juce::String& parameterId, float value) {
  if (!ensureConnected(Use::other)) return;
  auto message = withPluginId(messageIds::setParameter, id);
  message.setProperty(messageIds::parameterId, parameterId, nullptr);
  message.setProperty(messageIds::value, static_cast<double>(value), nullptr);
  messenger->sendMessage(message);
}

juce::String ClientConnection::getParameterValueAsText(const PluginInstanceId& id,
                                                       const juce::String& parameterId) const {
  if (!ensureConnected(Use::other)) return {};
  auto message = withPluginId(messageIds::getParameterValueAsText, id);
  message.setProperty(messageIds::parameterId, parameterId, nullptr);
  const auto reply = request(message, hostprotocol::quickReplyMs);
  return reply ? reply->getProperty(messageIds::value).toString() : juce::String();
}

float ClientConnection::getParameterValue(const PluginInstanceId& id, const juce::String& parameterId) const {
  if (!ensureConnected(Use::other)) return 0.0f;
  auto message = withPluginId(messageIds::getParameterValue, id);
  message.setProperty(messageIds::parameterId, parameterId, nullptr);
  const auto reply = request(message, hostprotocol::quickReplyMs);
  return reply ? static_cast<float>(static_cast<double>(reply->getProperty(messageIds::value))) : 0.0f;
}

LoadPluginResult ClientConnection::loadPlugin(const juce::PluginDescription& description,
                                              const std::optional<PluginInstanceId>& instanceId) {
  if (!ensureConnected(Use::other)) return unreachable<LoadPluginResult>();
  const auto reply = request(loadRequest(messageIds::loadPlugin, description, instanceId), hostprotocol::loadReplyMs);
  if (!reply) {
    // The host may still finish the load after we stopped waiting.
    if (messenger->isReady()) mayHoldUnknownPlugin = true;
    return unreachable<LoadPluginResult>();
  }
  auto result = takeLoadResult(*reply);
  notePluginLoaded(result);
  return result;
}

LoadPluginResult ClientConnection::takeLoadResult(const Message& reply) {
  auto result = hostprotocol::readLoadPluginResult(reply);
  if (hostprotocol::declaredLayoutParameters(reply) <= ParameterLayout::largestParameterCount) return result;
  MIXLOOM_LOG(LogLevel::ERROR, result.errorMessage + " (" + laneName + ")");
  // The host did load it; a plug-in the lane refused must not go on processing its audio there.
  if (result.pluginId) removePlugin(*std::exchange(result.pluginId, std::nullopt));
  return result;
}

PluginResult ClientConnection::removePlugin(const PluginInstanceId& id) {
  if (!ensureConnected(Use::other)) return unreachable<PluginResult>();
  const auto reply = request(withPluginId(messageIds::removePlugin, id), hostprotocol::windowReplyMs);
  if (!reply) return unreachable<PluginResult>();
  auto result = hostprotocol::readPluginResult(*reply);
  if (result.errorMessage.isEmpty()) heldPlugins.erase(id);
  return result;
}

PluginResult ClientConnection::setPluginGuiVisibility(const PluginInstanceId& id, PluginVisibility visibility) {
  if (!ensureConnected(Use::other)) return unreachable<PluginResult>();
  auto message = withPluginId(messageIds::setPluginGuiVisibility, id);
  message.setProperty(messageIds::pluginVisibility, static_cast<int>(visibility), nullptr);
  const auto reply = request(message, hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readPluginResult(*reply) : unreachable<PluginResult>();
}

PluginVisibilityResult ClientConnection::getPluginGuiVisibility(const PluginInstanceId& id) const {
  if (!ensureConnected(Use::other)) return unreachable<PluginVisibilityResult>();
  const auto reply = request(withPluginId(messageIds::getPluginGuiVisibility, id), hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readPluginVisibilityResult(*reply) : unreachable<PluginVisibilityResult>();
}

PluginVisibilityResult ClientConnection::togglePluginGuiVisibility(const PluginInstanceId& id) {
  if (!ensureConnected(Use::other)) return unreachable<PluginVisibilityResult>();
  const auto reply = request(withPluginId(messageIds::togglePluginGuiVisibility, id), hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readPluginVisibilityResult(*reply) : unreachable<PluginVisibilityResult>();
}

void ClientConnection::restorePluginGuiVisibility() {
  if (!ensureConnected(Use::other)) return;
  messenger->sendMessage(Message(messageIds::restorePluginGuiVisibility));
}

PluginResult ClientConnection::setPluginProcessingEnabled(const PluginInstanceId& id, bool enabled) {
  if (!ensureConnected(Use::other)) return unreachable<PluginResult>();
  auto message = withPluginId(messageIds::setPluginProcessingEnabled, id);
  message.setProperty(messageIds::enabled, enabled, nullptr);
  const auto reply = request(message, hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readPluginResult(*reply) : unreachable<PluginResult>();
}

GetPluginStateResult ClientConnection::getState(const PluginInstanceId& id) const {
  if (!ensureConnected(Use::other)) return unreachable<GetPluginStateResult>();
  const auto reply = request(withPluginId(messageIds::getState, id), hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readStateResult(*reply) : unreachable<GetPluginStateResult>();
}

PluginResult ClientConnection::setState(const PluginInstanceId& id, const juce::MemoryBlock& data) {
  if (!ensureConnected(Use::other)) return unreachable<PluginResult>();
  auto message = withPluginId(messageIds::setState, id);
  message.setProperty(messageIds::memoryBlock, juce::VariantConverter<juce::MemoryBlock>::toVar(data), nullptr);
  const auto reply = request(message, hostprotocol::windowReplyMs);
  return reply ? hostprotocol::readPluginResult(*reply) : unreachable<PluginResult>();
}

std::map<PluginInstanceId, float> ClientConnection::getProcessCpuPerformancePerPlugin() const {
  if (!ensureConnected(Use::other)) return {};
  const auto reply = request(Message(messageIds::getProcessCpuPerformancePerPlugin), hostprotocol::quickReplyMs);
  return reply ? hostprotocol::readCpuPerformance(*reply) : std::map<PluginInstanceId, float>();
}

void ClientConnection::resetProcessing() {
  if (ensureConnected(Use::other)) messenger->sendMessage(Message(messageIds::resetProcessing));
}

int ClientConnection::getLatency() const {
  if (!ensureConnected(Use::audio)) return lastKnownLatency = 0;
  const auto reply = request(Message(messageIds::getLatency), hostprotocol::quickReplyMs);
  if (reply)
    // Read wide: a host's number of any kind or size is judged before it sizes a delay line.
    lastKnownLatency = mixloom::plugin::acceptedLatency(static_cast<double>(reply->getProperty(messageIds::latency)),
                                                        latencyRefusals, [] { return corvane::remote::texts::theHost; });
  else if (!messenger->isReady())
    lastKnownLatency = 0;
  return lastKnownLatency;
}

void ClientConnection::process(juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& playheadDelay) {
  // A group without plug-ins of ours would hand the block back unchanged:
  // the round trip is saved.
  if (!ensureConnected(Use::audio) || !holdsPlugins()) return;
  Message message(messageIds::process);
  hostprotocol::setAudioBlock(message, buffer);
  hostprotocol::setPlayhead(message, playheadDelay.getDelayed());
  const auto reply = request(message, hostprotocol::quickReplyMs);
  if (!reply) return;
  const auto check = hostprotocol::readAudioBlock(*reply, buffer, hostprotocol::largestAudioSample);
  if (check != hostprotocol::AudioBlockCheck::read) {
    // A reply without a block of our shape, or with samples no audio has, is
    // not taken in part: silencing the rest would be a dropout, and a huge
    // finite sample would pass every later stage, so the block passes as it came.
    static mixloom::RateLimitedLogger limiter(1.0);
    limiter.writeToLog(LogLevel::ERROR,
                       corvane::remote::texts::unusableProcessReply + hostprotocol::describeAudioBlock(*reply, check));
  }
}

std::optional<LoadPluginResult> ClientConnection::loadPluginAsync(const juce::PluginDescription& description,
                                                                  const std::optional<PluginInstanceId>& instanceId,
                                                                  std::function<void(LoadPluginResult)> callback) {
  if (!ensureConnected(Use::other)) return unreachable<LoadPluginResult>();
  const auto message = loadRequest(messageIds::loadPluginAsync, description, instanceId);
  if (!messenger->sendMessageAsync(message)) return unreachable<LoadPluginResult>();
  // Registered after the send: the reply reaches us through the message
  // thread, which is this one, so it cannot come before.
  const auto key = hostprotocol::uuidOf(message).toString();
  pendingLoadCallbacks[key] = {std::move(callback), juce::Time::getMillisecondCounterHiRes() + asyncLoadDeadlineMs};
  if (!isTimerRunning()) startTimer(pendingLoadCheckMs);
  return std::nullopt;
}

void ClientConnection::ping() {
  if (ensureConnected(Use::other)) request(Message(messageIds::ping), hostprotocol::quickReplyMs);
}

void ClientConnection::notePluginLoaded(const LoadPluginResult& result) {
  if (result.errorMessage.isEmpty() && result.pluginId) heldPlugins.insert(*result.pluginId);
}

void ClientConnection::handleLoadReply(const Message& reply) {
  if (reply.getType() != messageIds::loadPluginAsync) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::unknownAsyncMessage + reply.getType().toString());
    return;
  }
  const auto result = takeLoadResult(reply);
  const auto key = hostprotocol::uuidOf(reply).toString();
  if (const auto it = pendingLoadCallbacks.find(key); it != pendingLoadCallbacks.end()) {
    auto callback = std::move(it->second.callback);
    pendingLoadCallbacks.erase(it);
    notePluginLoaded(result);
    if (callback) callback(result);
    return;
  }
  if (expiredLoads.erase(key) > 0) {
    // Its caller was told that the load failed: a plug-in the lane does not
    // know of must not go on processing its audio in the host.
    if (result.errorMessage.isEmpty() && result.pluginId) {
      MIXLOOM_LOG(LogLevel::WARN, corvane::remote::texts::lateLoadRemoved + result.pluginId->toDashedString());
      removePlugin(*result.pluginId);
    }
    return;
  }
  MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::failedToHandle + reply.toXmlString());
}

void ClientConnection::handleEvent(const Message& event) {
  if (event.getType() != messageIds::onPluginParameterChanged) {
    MIXLOOM_LOG(LogLevel::ERROR, corvane::remote::texts::unexpectedMessage + event.getType().toString());
    return;
  }
  const auto id = event.getOptionalPluginId(messageIds::pluginId);
  if (!id) return;
  const auto parameter = hostprotocol::readParameterChangedEvent(event);
  auto& pending = pendingChanges;
  std::lock_guard lock(pending.lock);
  auto key = std::make_pair(*id, parameter.id);
  if (const auto it = pending.index.find(key); it != pending.index.end()) {
    pending.changes[it->second - pending.front].second.value = parameter.value;
  } else if (pending.changes.size() >= largestPendingChanges) {
    ++pending.dropped;
  } else {
    pending.index.emplace(std::move(key), pending.front + pending.changes.size());
    pending.changes.emplace_back(*id, parameter);
  }
  if (pending.signalled) return;
  if (wakeup >= 0) {
    const std::uint64_t one = 1;
    pending.signalled = ::write(wakeup, &one, sizeof one) == sizeof one;
    return;
  }
  // Without a descriptor of our own (none was left) the framework's queue
  // carries them, all at once.
  pending.signalled = true;
  juce::WeakReference<ClientConnection> self(this);
  juce::MessageManager::callAsync([self] {
    if (auto* group = self.get()) group->deliverParameterChanges();
  });
}

void ClientConnection::deliverParameterChanges() {
  std::vector<std::pair<PluginInstanceId, Parameter>> turn;
  std::size_t dropped;
  {
    auto& pending = pendingChanges;
    std::lock_guard lock(pending.lock);
    const std::size_t count = wakeup >= 0 ? std::min(changesPerTurn, pending.changes.size()) : pending.changes.size();
    turn.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& front = pending.changes.front();
      pending.index.erase(std::make_pair(front.first, front.second.id));
      turn.push_back(std::move(front));
      pending.changes.pop_front();
      ++pending.front;
    }
    // Left readable while changes wait, so the next turn comes back for them.
    if (pending.changes.empty() && pending.signalled) {
      std::uint64_t signals;
      if (wakeup >= 0 && ::read(wakeup, &signals, sizeof signals) < 0) signals = 0;
      pending.signalled = false;
    }
    dropped = std::exchange(pending.dropped, 0);
  }
  if (dropped > 0) {
    static mixloom::RateLimitedLogger limiter(1.0);
    limiter.writeToLog(LogLevel::ERROR, corvane::remote::texts::changesDropped +
                                            juce::String(static_cast<juce::uint64>(dropped)) + " (" + laneName + ")");
  }
  // The callback may destroy this group (the host's function resets the lanes).
  juce::WeakReference<ClientConnection> self(this);
  for (const auto& [id, parameter] : turn) {
    auto* group = self.get();
    if (group == nullptr || !group->onParameterChanged) return;
    group->onParameterChanged(id, parameter);
  }
}

void ClientConnection::failPendingLoads() {
  stopTimer();
  auto pending = std::move(pendingLoadCallbacks);
  pendingLoadCallbacks.clear();
  expiredLoads.clear();
  for (auto& [key, load] : pending)
    if (load.callback) load.callback(unreachable<LoadPluginResult>());
}

void ClientConnection::timerCallback() {
  messenger->checkConnection();
  if (!messenger->isReady()) {
    failPendingLoads();
    return;
  }
  const double now = juce::Time::getMillisecondCounterHiRes();
  std::vector<std::function<void(LoadPluginResult)>> expired;
  for (auto it = pendingLoadCallbacks.begin(); it != pendingLoadCallbacks.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    MIXLOOM_LOG(LogLevel::WARN, corvane::remote::texts::asyncLoadExpired + it->first);
    expiredLoads.insert(it->first);
    expired.push_back(std::move(it->second.callback));
    it = pendingLoadCallbacks.erase(it);
  }
  if (pendingLoadCallbacks.empty()) stopTimer();
  for (auto& callback : expired)
    if (callback) callback(unreachable<LoadPluginResult>());
}
