#pragma once
// The plug-in group of a lane whose plug-ins run in the plug-in host program:
// every IPluginGroup operation becomes a request of the plug-in host protocol
// on the lane's own messenger, and the reply (or its absence) becomes the
// operation's result. Without a reply the operations return their no-reply
// results at once or after their time-out: "Could not reach out of process
// plugin host", zero values and empty texts, and `process` leaves the block as
// it came.
//
// Asynchronous loads always answer their caller exactly once: through the
// callback on the message thread with the host's result, with the error above
// when the connection is lost or no reply came within asyncLoadDeadlineMs
// (the host's success arriving after that is undone by removing the plug-in
// there), or, on a group that is not connected, through the returned result.
// A latency query that times out reports the last latency the host gave;
// after a lost connection the latency is 0, since audio then passes unprocessed.
//
// A listener that does not prove that it is the user's own plug-in host
// (see the messenger) is treated as no host at all: nothing is sent to it
// past the handshake and nothing of it is used; this is logged once until a
// real host answers.
//
// A lost host is not final: the next operation connects again (`process` and
// `getLatency`, which run for every block, try at most once a second) and
// introduces the lane to the new host, which holds none of the lane's
// plug-ins; takeLossReport tells the lane once that they are gone. A stalled
// host (see the messenger) costs a block nothing after its first time-out.
// `process` is not sent while the host's group holds no plug-in of ours.
//
// The host's parameter-change events wait for the message thread coalesced:
// one entry per plug-in and parameter holding its latest value, in the order
// first reported, at most largestPendingChanges of them (more are dropped and
// logged). Each turn of the message loop hands at most changesPerTurn of them
// to onParameterChanged; the rest wait for the next turn, so a flood from the
// host never holds the JavaScript thread for long.
//
// Threads: every operation, construction and destruction on the framework's
// message thread (the JavaScript thread); callbacks run there too, while its
// message loop runs.
#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ClientConnectionMessenger.h"
#include "HostProtocol.h"
#include "IPluginGroup.h"
#include "Metrics.h"
#include "RateLimitedLogger.h"

class ClientConnection : public IPluginGroup, private juce::Timer {
 public:
  ClientConnection(int port, const juce::String& laneName);
  ~ClientConnection() override;

  void setParameter(const PluginInstanceId& id, const juce::String& parameterId, float value) override;
  juce::String getParameterValueAsText(const PluginInstanceId& id, const juce::String& parameterId) const override;
  float getParameterValue(const PluginInstanceId& id, const juce::String& parameterId) const override;
  LoadPluginResult loadPlugin(const juce::PluginDescription& description,
                              const std::optional<PluginInstanceId>& instanceId) override;
  PluginResult removePlugin(const PluginInstanceId& id) override;
  PluginResult setPluginGuiVisibility(const PluginInstanceId& id, PluginVisibility visibility) override;
  PluginVisibilityResult getPluginGuiVisibility(const PluginInstanceId& id) const override;
  PluginVisibilityResult togglePluginGuiVisibility(const PluginInstanceId& id) override;
  void restorePluginGuiVisibility() override;
  PluginResult setPluginProcessingEnabled(const PluginInstanceId& id, bool enabled) override;
  GetPluginStateResult getState(const PluginInstanceId& id) const override;
  PluginResult setState(const PluginInstanceId& id, const juce::MemoryBlock& data) override;
  std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const override;
  void resetProcessing() override;
  int getLatency() const override;
  void process(juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& playheadDelay) override;
  std::optional<LoadPluginResult> loadPluginAsync(const juce::PluginDescription& description,
                                                  const std::optional<PluginInstanceId>& instanceId,
                                                  std::function<void(LoadPluginResult)> callback) override;

  bool isReady() const;
  void ping();
  // True once after the connection to a host was lost (noticed by any
  // operation), whether or not a host has been reached again since.
  bool takeLossReport();

  const Metrics& getMetrics() const { return metrics; }
  // How long an asynchronous load may wait for its reply; tests shorten it.
  void setAsyncLoadDeadline(int milliseconds) { asyncLoadDeadlineMs = milliseconds; }

  static constexpr std::size_t changesPerTurn = 256;
  static constexpr std::size_t largestPendingChanges = 4 * ParameterLayout::largestParameterCount;

 private:
  struct PendingLoad {
    std::function<void(LoadPluginResult)> callback;
    double deadline;  // high-resolution milliseconds
  };

  enum class Use { audio, other };

  // Connects again when the connection is down; false when still not up.
  // The const operations of the interface reconnect too; the group is never
  // made const, so they may.
  bool ensureConnected(Use use) const { return const_cast<ClientConnection*>(this)->reconnectIfDown(use); }
  bool reconnectIfDown(Use use);
  // The audio path waits for a host's proof no longer than for a block.
  void connect(Use use = Use::other);
  bool holdsPlugins() const { return !heldPlugins.empty() || mayHoldUnknownPlugin; }
  void notePluginLoaded(const LoadPluginResult& result);
  std::optional<Message> request(const Message& message, int timeoutMs) const;
  void analyzeMessageTime(const std::optional<Message>& reply) const;
  void handleLoadReply(const Message& reply);
  // A load reply's result; a plug-in whose layout is refused is removed from the host again.
  LoadPluginResult takeLoadResult(const Message& reply);
  void handleEvent(const Message& event);
  // One turn's share of the waiting parameter changes (message thread).
  void deliverParameterChanges();
  void failPendingLoads();
  void timerCallback() override;

  const int port;
  const juce::String laneName;
  std::unique_ptr<ClientConnectionMessenger> messenger;
  // The messenger was up when we last looked; a later look that finds it down
  // is a loss.
  bool wasReady = false;
  bool lossUnreported = false;
  bool impostorReported = false;
  double nextAudioConnectMs = 0.0;
  // The host's group holds these plug-ins of ours; a load that got no reply
  // may have left one there too.
  std::set<PluginInstanceId> heldPlugins;
  bool mayHoldUnknownPlugin = false;
  mutable Metrics metrics;
  std::map<juce::String, PendingLoad> pendingLoadCallbacks;
  // Loads given up on at their deadline, so that a late success is undone.
  std::set<juce::String> expiredLoads;
  mutable int lastKnownLatency = 0;
  mutable mixloom::RateLimitedLogger latencyRefusals{1.0};

  // Parameter changes waiting for the message thread; filled by the reader
  // thread. `wakeup` (an event descriptor on the framework's message loop)
  // is readable exactly while `changes` holds any.
  struct PendingChanges {
    std::mutex lock;
    std::deque<std::pair<PluginInstanceId, Parameter>> changes;
    // Key -> sequence number of its entry; the front entry's is `front`.
    std::map<std::pair<PluginInstanceId, juce::String>, std::size_t> index;
    std::size_t front = 0;
    std::size_t dropped = 0;
    bool signalled = false;
  } pendingChanges;
  int wakeup = -1;
  int asyncLoadDeadlineMs = hostprotocol::asyncLoadDeadlineMs;

  JUCE_DECLARE_WEAK_REFERENCEABLE(ClientConnection)
};
