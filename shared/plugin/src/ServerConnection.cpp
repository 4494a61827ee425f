/*
 * Carries one lane's dialogue with its plug-in group, from accept through the key proof to
 * deletion. A received frame enters at messageReceived on the reader thread; before admission it
 * goes to admit, afterwards to handleConnectionThreadMessage, which either deals with it there or
 * queues it for handleAsyncUpdate on the message thread. Both threads use the current group under
 * connectionLock, and answers go back through a ResponseMessage built before the work it times. A
 * lost connection posts its removal to the message thread, and the destructor stops the reader
 * before it lets the group go.
 */
#include "ServerConnection.h"

#include "CorvaneCheck.h"
#include "HostKey.h"
#include "HostProtocol.h"
#include "LaterRoundRelease.h"
#include "LogStatement.h"
#include "PeerOwner.h"
#include "RateLimitedLogger.h"
#include "ServerTexts.h"

#include <sys/socket.h>
#include <unistd.h>

using mixloom::LogLevel;

namespace {

// The message's own reader hands back an empty description for a request
// without one, which the group would then try to load; a load request counts
// as having none unless it carries plug-in description XML.
std::optional<juce::PluginDescription> requestedDescription(const Message& message) {
  // parseXML yields null for empty or malformed text, so a missing property and a broken one both
  // end as nullopt, which the load handlers turn into an error reply.
  const auto xml = juce::parseXML(message.getProperty(messageIds::pluginDescription).toString());
  if (xml == nullptr || !xml->hasTagName("PLUGIN")) return std::nullopt;
  return message.getPluginDescription();
}

// A lane's group leaves in two steps, so that the framework's VST3 run loop
// never ends inside a message-loop round that may still call it: the editors
// close now, the plug-ins go in a later round.
void retireGroup(std::shared_ptr<PluginGroup> group) {
  // Null when the connection ends without ever having handled an init.
  if (group == nullptr) return;
  group->closeWindows();
  mixloom::releaseInLaterRound(std::move(group));
}

}  // namespace

// The clock starts here, so handlers build the response before they take connectionLock: the
// reported time then includes the wait for the lock as well as the work.
ServerConnection::ResponseMessage::ResponseMessage(ServerConnection& owner, const Message& request)
    : connection(&owner), message(request), startTime(juce::Time::getMillisecondCounterHiRes()) {}

// A response built at 1000.0 ms and sent at 1003.5 ms reports 3.5. The weak reference matters for
// loadPluginAsync, whose result may arrive after the connection was deleted; it is then dropped.
void ServerConnection::ResponseMessage::send() {
  message.setProperty(messageIds::serverProcessTimeHires, juce::Time::getMillisecondCounterHiRes() - startTime,
                      nullptr);
  if (auto* owner = connection.get()) owner->sendMessage(message);
}

ServerConnection::ServerConnection() {
  timeStampId = messageIds::serverTime;
  hiresTimeStampId = messageIds::serverTimeMsHires;
  // The weak-reference anchor is made here, once, so that the reader thread
  // and the message thread only ever copy it.
  juce::WeakReference<ServerConnection> anchor(this);
}

ServerConnection::~ServerConnection() {
  // The order matters. The reader thread is stopped first, with up to 10 seconds to finish, so
  // that no init can install another group; clearing the weak references then turns posted
  // removals and late plug-in callbacks into no-ops, and cancelling the update keeps queued
  // messages from running on a half-destroyed object.
  disconnect(10000, Notify::yes);
  masterReference.clear();
  cancelPendingUpdate();
  std::unique_ptr<PluginGroup> group;
  {
    // The group is only moved out under the lock; retiring it closes editor windows, which is done
    // with the lock released.
    std::lock_guard lock(connectionLock);
    group = std::move(pluginGroup);
  }
  retireGroup(std::move(group));
}

std::optional<uid_t> ServerConnection::ownerOfPeer(int socket) const { return mixloom::peer::ownerOfLoopbackPeer(socket); }

void ServerConnection::onConnectionMade() {
  // Both limits are in place before the peer's kind is looked up, so they also hold for a peer the
  // system cannot identify. With the counter at 50000 ms the deadline is 52000 ms.
  setMaxFrameBytes(admissionFrameBytes);
  setReadDeadline(juce::Time::getMillisecondCounterHiRes() + admissionTimeMs);
  if (auto* socket = getSocket()) {
    const int raw = socket->getRawSocketHandle();
    const auto owner = ownerOfPeer(raw);
    // A failed lookup gives unknown, not stranger: such a peer may still prove the key, and the
    // server bounds how many of them wait. The comparison uses the effective user of this process.
    peerKind = !owner ? PeerKind::unknown : *owner == ::geteuid() ? PeerKind::owner : PeerKind::stranger;
    if (peerKind == PeerKind::stranger) {
      // Closed before a byte of it is read; it holds no place among the
      // peers waiting to prove themselves. A flood of them is logged now and then.
      refuseUnread();
      ::shutdown(raw, SHUT_RDWR);
      // Static, so that the limit spans connections accepted on this thread; a logger held by the
      // connection would start afresh with each stranger.
      static thread_local mixloom::RateLimitedLogger strangers(1.0);
      strangers.writeToLog(LogLevel::WARN, mixloom::server::texts::refusedStranger + juce::String(*owner));
    }
  }
  if (onPeerKnown) onPeerKnown(*this);
}

void ServerConnection::refuse() { closeConnection(); }

// The removal is posted rather than called, because it deletes this object and the destructor
// waits for the reader thread, which is the thread running this. Once the message loop is stopping
// nothing is posted, and the connection stays in the server's list until the server's destructor
// clears it.
void ServerConnection::connectionLost() {
  auto* manager = juce::MessageManager::getInstanceWithoutCreating();
  if (manager == nullptr || manager->hasStopMessageBeenSent()) return;
  juce::WeakReference<ServerConnection> self(this);
  juce::MessageManager::callAsync([self] {
    if (auto* connection = self.get()) {
      // The removal handler deletes the connection and this member with it,
      // so the call runs on a copy that outlives the deletion.
      const auto handler = connection->onConnectionLost;
      if (handler) handler();
    }
  });
}

// Returns a copy made under the lock, since init may replace the name on the reader thread while
// the message thread asks for it.
juce::String ServerConnection::getLaneId() const {
  std::lock_guard lock(connectionLock);
  return laneId;
}

void ServerConnection::messageReceived(const juce::MemoryBlock& data) {
  const auto message = Message::fromBinaryData(data);
  if (!message.isValid()) {
    // Before admission, nothing of the peer is echoed into the log either.
    if (!admitted) {
      MIXLOOM_LOG(LogLevel::WARN, mixloom::server::texts::refusedPeer);
      refuse();
      return;
    }
    // An admitted lane keeps its connection after an unreadable message; the message is logged and
    // skipped.
    MIXLOOM_LOG(LogLevel::ERROR, mixloom::server::texts::invalidMessage + data.toString());
    return;
  }
  if (!admitted) {
    // On success the stored init is handled, not the message just received, which carried only the
    // proof. The group is therefore made after admission, before the next message is read.
    if (admit(message)) handleConnectionThreadMessage(introduction);
    return;
  }
  handleConnectionThreadMessage(message);
}

// Runs once for the init and once for the proof. False means either a refusal or that the init was
// answered and the proof is still to come; in both cases the caller handles nothing further.
bool ServerConnection::admit(const Message& message) {
  namespace hostkey = mixloom::hostkey;
  const auto refused = [this] {
    MIXLOOM_LOG(LogLevel::WARN, mixloom::server::texts::refusedPeer);
    refuse();
    return false;
  };
  // Without a host key nobody is admitted, as there is nothing to prove.
  if (peerKind == PeerKind::stranger || hostKey.isEmpty()) return refused();
  // A valid introduction marks that the first step is done. It is stored only after both nonces
  // are in hand, so a refusal before that leaves the marker unset.
  if (!introduction.isValid()) {
    laneNonce = message.getProperty(messageIds::laneNonce).toString();
    if (message.getType() != messageIds::init || !hostkey::isNonce(laneNonce)) return refused();
    hostNonce = hostkey::makeNonce();
    if (hostNonce.isEmpty()) return refused();
    introduction = message;
    // The answer is the init's own tree, like any reply, so the lane knows it
    // by its messageUuid; the laneId it carries is not acted on yet.
    ResponseMessage answer(*this, message);
    answer.message.setProperty(messageIds::hostNonce, hostNonce, nullptr);
    // The host's proof and the lane's cover the same two nonces in the same order and differ in
    // the side they name; both ends must keep that order.
    answer.message.setProperty(messageIds::hostProof, hostkey::proof(hostKey, hostkey::Side::host, laneNonce, hostNonce),
                               nullptr);
    answer.send();
    return false;
  }
  // A repeated init also ends here and is refused, because its type is not laneProof.
  if (message.getType() != messageIds::laneProof ||
      !hostkey::proves(hostKey, hostkey::Side::lane, laneNonce, hostNonce,
                       message.getProperty(messageIds::laneProof).toString()))
    return refused();
  admitted = true;
  // Replaces the limits set in onConnectionMade. Left in place, they would hold an admitted lane
  // to the two-second deadline and to frames of 65536 bytes, which a plug-in's state can exceed.
  setReadDeadline(0);
  setMaxFrameBytes(frameCapBytes);
  return true;
}

void ServerConnection::handleConnectionThreadMessage(const Message& message) {
  const auto type = message.getType();
  if (type == messageIds::init) {
    init(message);
    return;
  }
  bool hasGroup;
  {
    // The lock is released again before the branches below retake it. The group cannot vanish in
    // between: only init, on this same thread, replaces it, and the destructor takes it after
    // stopping the reader.
    std::lock_guard lock(connectionLock);
    hasGroup = pluginGroup != nullptr;
  }
  // Without a group a ping is still answered, while other types are dropped without a reply.
  if (!mixloom::corvaneCheck(hasGroup, mixloom::server::texts::groupMissing) && type != messageIds::ping) return;

  if (type == messageIds::ping) {
    ResponseMessage(*this, message).send();
  } else if (type == messageIds::setParameter) {
    // Sends no reply, so the client must not wait for one.
    std::lock_guard lock(connectionLock);
    pluginGroup->setParameter(juce::Uuid(message.getProperty(messageIds::pluginId).toString()),
                              message.getProperty(messageIds::parameterId).toString(),
                              static_cast<float>(static_cast<double>(message.getProperty(messageIds::value))));
  } else if (type == messageIds::getLatency) {
    ResponseMessage response(*this, message);
    int latency;
    {
      // The scope ends before the send, so that a slow socket write does not hold the lock against
      // the message thread.
      std::lock_guard lock(connectionLock);
      latency = pluginGroup->getLatency();
    }
    response.message.setProperty(messageIds::latency, latency, nullptr);
    response.send();
  } else if (type == messageIds::process) {
    process(message);
  } else {
    pushToMainThread(message);
  }
}

void ServerConnection::init(const Message& message) {
  auto group = std::make_unique<PluginGroup>(message.getProperty(messageIds::laneId).toString());
  juce::WeakReference<ServerConnection> self(this);
  // Set before the group is published, so no change is missed. The weak reference lets a retired
  // group, which outlives its connection by a message-loop round, report without touching a
  // deleted object.
  group->onParameterChanged = [self](const PluginInstanceId& id, const Parameter& parameter) {
    if (auto* connection = self.get()) connection->sendMessage(hostprotocol::makeParameterChangedEvent(id, parameter));
  };
  std::unique_ptr<PluginGroup> replaced;
  {
    std::lock_guard lock(connectionLock);
    replaced = std::move(pluginGroup);
    pluginGroup = std::move(group);
    laneId = message.getProperty(messageIds::laneId).toString();
  }
  // Plug-ins and their windows belong to the message thread: a replaced
  // group is destroyed there rather than on this reader thread.
  if (replaced != nullptr) {
    // Shared rather than unique because callAsync stores its callable in a std::function, which
    // must be copyable.
    std::shared_ptr<PluginGroup> old(std::move(replaced));
    if (!juce::MessageManager::callAsync([old]() mutable { retireGroup(std::move(old)); })) old.reset();
  }
}

void ServerConnection::process(const Message& message) {
  ResponseMessage response(*this, message);
  const auto check = hostprotocol::readAudioBlock(message, processBuffer);
  if (check != hostprotocol::AudioBlockCheck::read) {
    // Samples we cannot take as they are never reach the plug-ins; the
    // client is answered at once, so it passes its block on unprocessed
    // instead of waiting out its time-out.
    const auto reason = hostprotocol::describeAudioBlock(message, check);
    MIXLOOM_LOG(LogLevel::ERROR, mixloom::server::texts::blockRefused + reason);
    // The refused samples are taken out of the reply, which then carries the error text in their
    // place.
    response.message.removeProperty(messageIds::buffer);
    response.message.setProperty(messageIds::errorMessage, mixloom::server::texts::blockRefused + reason, nullptr);
    response.send();
    return;
  }
  // One playhead at a time: the history never holds more than this block's.
  processPlayheads.history.resize(1);
  processPlayheads.history.front() = hostprotocol::readPlayhead(message);
  processPlayheads.accumulatedLatency = 0;
  {
    // Waits while the message thread runs an operation in withGroup, so a long one there delays
    // this audio block.
    std::lock_guard lock(connectionLock);
    pluginGroup->process(processBuffer, processPlayheads);
  }
  // The reply is the request's tree: its bytes take the processed samples.
  hostprotocol::setAudioBlock(response.message, processBuffer);
  response.send();
}

void ServerConnection::pushToMainThread(const Message& message) {
  {
    // One slot never wraps, so only the first block matters, and its size is 0 when the queue is
    // full. The scope publishes the slot as it closes, which must come before the update is
    // triggered; otherwise the message thread could find nothing ready. The queue relies on a
    // single writer, the reader thread.
    const auto scope = queueFifo.write(1);
    if (scope.blockSize1 > 0) mainThreadQueue[static_cast<std::size_t>(scope.startIndex1)] = message;
  }
  triggerAsyncUpdate();
}

void ServerConnection::handleAsyncUpdate() {
  // The slots are released together after the last handler, even when one throws.
  const auto scope = queueFifo.read(queueFifo.getNumReady());
  for (int i = 0; i < scope.blockSize1; ++i)
    handleMainThreadMessage(mainThreadQueue[static_cast<std::size_t>(scope.startIndex1 + i)]);
  for (int i = 0; i < scope.blockSize2; ++i)
    handleMainThreadMessage(mainThreadQueue[static_cast<std::size_t>(scope.startIndex2 + i)]);
}

template <typename Operation>
auto ServerConnection::withGroup(Operation operation) {
  // Held for the whole operation, which keeps process, getLatency, setParameter and init waiting
  // on the reader thread. The result is returned by value, so callers fill and send their reply
  // after the lock is released.
  std::lock_guard lock(connectionLock);
  return operation(*pluginGroup);
}

void ServerConnection::handleMainThreadMessage(const Message& message) {
  const auto type = message.getType();
  // Evaluated only in the branches that call it, since some messages concern the whole group and
  // name no plug-in.
  const auto id = [&] { return juce::Uuid(message.getProperty(messageIds::pluginId).toString()); };
  const auto parameterId = message.getProperty(messageIds::parameterId).toString();

  if (type == messageIds::getParameterValueAsText) {
    ResponseMessage response(*this, message);
    const auto text = withGroup([&](PluginGroup& group) { return group.getParameterValueAsText(id(), parameterId); });
    response.message.setProperty(messageIds::value, text, nullptr);
    response.send();
  } else if (type == messageIds::getParameterValue) {
    ResponseMessage response(*this, message);
    const float value = withGroup([&](PluginGroup& group) { return group.getParameterValue(id(), parameterId); });
    response.message.setProperty(messageIds::value, static_cast<double>(value), nullptr);
    response.send();
  } else if (type == messageIds::loadPlugin) {
    ResponseMessage response(*this, message);
    const auto description = requestedDescription(message);
    LoadPluginResult result;
    if (!description) {
      // A missing description is answered with an error result, so the client does not wait for a
      // load that never began.
      result.error(mixloom::server::texts::missingDescription, getLaneId());
    } else {
      result = withGroup([&](PluginGroup& group) {
        return group.loadPlugin(*description, message.getOptionalPluginId(messageIds::pluginId));
      });
    }
    hostprotocol::addLoadPluginResult(response.message, result);
    response.send();
  } else if (type == messageIds::loadPluginAsync) {
    loadPluginAsync(message);
  } else if (type == messageIds::resetProcessing) {
    // Like restorePluginGuiVisibility below, this has no reply.
    withGroup([](PluginGroup& group) { group.resetProcessing(); });
  } else if (type == messageIds::setPluginProcessingEnabled) {
    ResponseMessage response(*this, message);
    const bool enabled = message.getProperty(messageIds::enabled);
    hostprotocol::addPluginResult(
        response.message, withGroup([&](PluginGroup& group) { return group.setPluginProcessingEnabled(id(), enabled); }));
    response.send();
  } else if (type == messageIds::removePlugin) {
    ResponseMessage response(*this, message);
    hostprotocol::addPluginResult(response.message,
                                  withGroup([&](PluginGroup& group) { return group.removePlugin(id()); }));
    response.send();
  } else if (type == messageIds::setPluginGuiVisibility) {
    ResponseMessage response(*this, message);
    const auto visibility = static_cast<PluginVisibility>(static_cast<int>(message.getProperty(messageIds::pluginVisibility)));
    hostprotocol::addPluginResult(
        response.message, withGroup([&](PluginGroup& group) { return group.setPluginGuiVisibility(id(), visibility); }));
    response.send();
  } else if (type == messageIds::getPluginGuiVisibility) {
    ResponseMessage response(*this, message);
    hostprotocol::addPluginVisibilityResult(
        response.message, withGroup([&](PluginGroup& group) { return group.getPluginGuiVisibility(id()); }));
    response.send();
  } else if (type == messageIds::togglePluginGuiVisibility) {
    ResponseMessage response(*this, message);
    hostprotocol::addPluginVisibilityResult(
        response.message, withGroup([&](PluginGroup& group) { return group.togglePluginGuiVisibility(id()); }));
    response.send();
  } else if (type == messageIds::restorePluginGuiVisibility) {
    withGroup([](PluginGroup& group) { group.restorePluginGuiVisibility(); });
  } else if (type == messageIds::getProcessCpuPerformancePerPlugin) {
    ResponseMessage response(*this, message);
    hostprotocol::addCpuPerformance(
        response.message, withGroup([](PluginGroup& group) { return group.getProcessCpuPerformancePerPlugin(); }));
    response.send();
  } else if (type == messageIds::getState) {
    ResponseMessage response(*this, message);
    hostprotocol::addStateResult(response.message, withGroup([&](PluginGroup& group) { return group.getState(id()); }));
    response.send();
  } else if (type == messageIds::setState) {
    ResponseMessage response(*this, message);
    // Decoded before the lock is taken, so that converting a large state does not hold up audio.
    const auto state = juce::VariantConverter<juce::MemoryBlock>::fromVar(message.getProperty(messageIds::memoryBlock));
    hostprotocol::addPluginResult(response.message,
                                  withGroup([&](PluginGroup& group) { return group.setState(id(), state); }));
    response.send();
  } else {
    auto& logger = *mixloom::Logger::logger;
    // The level is asked first because writing the whole tree as XML is costly. An unknown type
    // gets no reply.
    if (logger.ShouldLogForLevel(LogLevel::WARN))
      logger.Logs(LogLevel::WARN, mixloom::server::texts::unknownMessageCaller,
                  mixloom::server::texts::unknownMessage + message.getTree().toXmlString());
  }
}

void ServerConnection::loadPluginAsync(const Message& message) {
  // Shared so that the response survives this call: the copies of reply held by a pending load all
  // refer to it, and its start time makes the reported time cover the entire load.
  auto response = std::make_shared<ResponseMessage>(*this, message);
  auto reply = [response](const LoadPluginResult& result) {
    hostprotocol::addLoadPluginResult(response->message, result);
    response->send();
  };
  const auto description = requestedDescription(message);
  if (!description) {
    LoadPluginResult result;
    result.error(mixloom::server::texts::missingDescription, getLaneId());
    reply(result);
    return;
  }
  auto immediate = withGroup([&](PluginGroup& group) {
    return group.loadPluginAsync(*description, message.getOptionalPluginId(messageIds::pluginId),
                                 [reply](LoadPluginResult result) { reply(result); });
  });
  // A result returned at once is sent here, outside the lock; a later one comes through the
  // callback passed above.
  if (immediate) reply(*immediate);
}
