#pragma once
// Loopback helpers for the protocol's tests: a connection that records what
// its reader thread sees, and a listener that keeps such connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Connection.h"

namespace mixloom::testing {

using namespace std::chrono_literals;

// One end of a loopback connection that queues what its reader thread sees.
class RecordingConnection : public InterprocessConnection {
 public:
  explicit RecordingConnection(bool serverStamps = false) {
    if (serverStamps) {
      timeStampId = messageIds::serverTime;
      hiresTimeStampId = messageIds::serverTimeMsHires;
    }
  }
  ~RecordingConnection() override { disconnect(10000, Notify::yes); }

  // A payload in a proper frame, whatever it holds; and bytes with no frame.
  SendResult sendRawPayload(const juce::MemoryBlock& payload) { return sendPayload(payload); }
  SendResult sendRawBytes(const void* data, std::size_t size) { return sendUnframedBytes(data, size); }

  void onConnectionMade() override { note([this] { ++made; }); }
  void connectionLost() override { note([this] { ++lost; }); }
  void messageReceived(const juce::MemoryBlock& data) override {
    const auto message = Message::fromBinaryData(data);
    note([&] { received.push_back(message); });
  }

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return predicate(); });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int made = 0;
  int lost = 0;
  std::deque<Message> received;

 private:
  template <typename Change>
  void note(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

class RecordingServer : public juce::InterprocessConnectionServer {
 public:
  ~RecordingServer() override { stop(); }
  juce::InterprocessConnection* createConnectionObject() override {
    auto connection = std::make_unique<RecordingConnection>(true);
    std::lock_guard lock(mutex);
    connections.push_back(std::move(connection));
    return connections.back().get();
  }
  // The first connection once the framework has handed it its socket (it
  // does so on the listener thread after creating the object, unlocked).
  RecordingConnection* waitForConnection() {
    for (int i = 0; i < 1000; ++i) {
      RecordingConnection* first = nullptr;
      {
        std::lock_guard lock(mutex);
        if (!connections.empty()) first = connections.front().get();
      }
      if (first != nullptr && first->waitFor([&] { return first->made > 0; }, 10ms)) return first;
      if (first == nullptr) juce::Thread::sleep(10);
    }
    return nullptr;
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<RecordingConnection>> connections;
};

}  // namespace mixloom::testing
