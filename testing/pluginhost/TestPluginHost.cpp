// A plug-in host for the remote client's tests: the real server core (init,
// Ping, the connection-thread and queued requests, a real plug-in group per
// lane) with faults that a test switches on through standard input, one
// command per line, each answered with "ok" on standard output once applied:
//
//   delay <type|*> <ms> [count]  send the next replies of that type <ms> later
//                                 (without holding up anything else)
//   drop <type|*> [count]        send no reply
//   short <bytes> [count]         cut a process reply's block (counts and samples) to <bytes> bytes
//   nobuffer [count]              a process reply without its buffer
//   garbage <type|*> [count]      for the next such requests, a frame with a wrong magic
//                                 number instead of handling them
//   invalid <type|*> [count]      instead of the reply, a frame that holds no message
//   event <pluginId|-> <parameterId> <value>  an unsolicited parameter change (- for none)
//   stray <type>                   an unsolicited message of that type
//   busy <ms>                      keep the message thread busy
//   hangup                         close every connection
//   connections                    answers "connections <n> <lane ids...>"
//
// A count of -1 (the default) means every reply. The program prints
// "port <n>" once it listens on 127.0.0.1 (--port=0 lets the system choose),
// logs to --logFile when given, and ends when standard input closes.
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "HostKey.h"
#include "HostProtocol.h"
#include "Logger.h"
#include "Server.h"

namespace {

enum class Fault { delay, drop, shortBuffer, noBuffer, garbage, invalid };

struct Rule {
  Fault fault;
  juce::String type;  // "*" for every type
  int count;          // -1: unlimited
  int amount;         // ms or bytes
};

class Faults {
 public:
  void add(const Rule& rule) {
    std::lock_guard lock(mutex);
    rules.push_back(rule);
  }

  // The rules that apply to one message, each use counted once: the
  // garbage rules when a request arrives, all others when its reply leaves.
  std::vector<Rule> take(const juce::String& type, bool arriving) {
    std::lock_guard lock(mutex);
    std::vector<Rule> applying;
    for (auto it = rules.begin(); it != rules.end();) {
      const bool matches = (it->fault == Fault::garbage) == arriving &&
                           (it->type == "*" || it->type == type ||
                            ((it->fault == Fault::shortBuffer || it->fault == Fault::noBuffer) && type == "process"));
      if (!matches) {
        ++it;
        continue;
      }
      applying.push_back(*it);
      if (it->count > 0 && --it->count == 0)
        it = rules.erase(it);
      else
        ++it;
    }
    return applying;
  }

 private:
  std::mutex mutex;
  std::vector<Rule> rules;
};

Faults faults;

class FaultyConnection;
std::mutex liveLock;
std::set<FaultyConnection*> live;

class FaultyConnection : public ServerConnection {
 public:
  ~FaultyConnection() override {
    {
      std::lock_guard lock(liveLock);
      live.erase(this);
    }
    disconnect(10000, Notify::yes);
  }

  // Counted once the framework has handed over the socket, so that commands
  // never touch a connection that is still being set up.
  void onConnectionMade() override {
    ServerConnection::onConnectionMade();
    std::lock_guard lock(liveLock);
    live.insert(this);
  }

  // A wrong magic number goes out in place of the reply, written here on the
  // reader thread, which is also the only thread that deletes the socket.
  void messageReceived(const juce::MemoryBlock& data) override {
    const auto message = Message::fromBinaryData(data);
    if (message.isValid() && !faults.take(message.getType().toString(), true).empty()) {
      writeWrongMagic();
      return;
    }
    ServerConnection::messageReceived(data);
  }

  bool sendMessage(Message message) override {
    if (message.getType() == messageIds::onPluginParameterChanged) return ServerConnection::sendMessage(message);
    int delayMs = 0;
    for (const auto& rule : faults.take(message.getType().toString(), false)) {
      switch (rule.fault) {
        case Fault::drop:
          return true;
        case Fault::invalid:
          return sendPayload(juce::MemoryBlock("\0\x02not a tree", 12)) == SendResult::sent;
        case Fault::shortBuffer:
          // The counts stay as they were: a block that claims more than it holds.
          if (auto* bytes = message.getProperty(messageIds::buffer).getBinaryData())
            bytes->setSize(juce::jmin(static_cast<std::size_t>(juce::jmax(rule.amount, 0)), bytes->getSize()));
          break;
        case Fault::noBuffer:
          message.removeProperty(messageIds::buffer);
          break;
        case Fault::delay:
          delayMs += rule.amount;
          break;
        case Fault::garbage:
          break;
      }
    }
    if (delayMs > 0) {
      juce::WeakReference<ServerConnection> self(this);
      juce::Timer::callAfterDelay(delayMs, [self, message] {
        if (auto* connection = self.get()) connection->ServerConnection::sendMessage(message);
      });
      return true;
    }
    return ServerConnection::sendMessage(message);
  }

 private:
  bool writeWrongMagic() {
    const juce::uint32 frame[3] = {juce::ByteOrder::swapIfBigEndian(0x12345678u), juce::ByteOrder::swapIfBigEndian(4u),
                                   0};
    return sendUnframedBytes(frame, sizeof frame) == SendResult::sent;
  }
};

// Runs `work` on the message thread and waits until it has run.
void onMessageThread(std::function<void()> work) {
  juce::WaitableEvent done;
  juce::MessageManager::callAsync([&] {
    work();
    done.signal();
  });
  done.wait(-1);
}

Fault faultNamed(const std::string& name) {
  static const std::map<std::string, Fault> names = {{"delay", Fault::delay},     {"drop", Fault::drop},
                                                     {"short", Fault::shortBuffer}, {"nobuffer", Fault::noBuffer},
                                                     {"garbage", Fault::garbage}, {"invalid", Fault::invalid}};
  return names.at(name);
}

std::string apply(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "delay" || command == "drop" || command == "garbage" || command == "invalid") {
    std::string type;
    int amount = 0;
    int count = -1;
    words >> type;
    if (command == "delay") words >> amount;
    words >> count;
    faults.add({faultNamed(command), type, count == 0 ? -1 : count, amount});
  } else if (command == "short" || command == "nobuffer") {
    int amount = 0;
    int count = -1;
    if (command == "short") words >> amount;
    words >> count;
    faults.add({faultNamed(command), "process", count == 0 ? -1 : count, amount});
  } else if (command == "event") {
    std::string pluginId, parameterId;
    double value = 0;
    words >> pluginId >> parameterId >> value;
    onMessageThread([&] {
      std::lock_guard lock(liveLock);
      for (auto* connection : live) {
        Message event(messageIds::onPluginParameterChanged);
        if (pluginId != "-") event.setProperty(messageIds::pluginId, juce::String(pluginId), nullptr);
        event.setProperty(messageIds::parameterId, juce::String(parameterId), nullptr);
        event.setProperty(messageIds::value, value, nullptr);
        connection->sendMessage(event);
      }
    });
  } else if (command == "stray") {
    std::string type;
    words >> type;
    onMessageThread([&] {
      std::lock_guard lock(liveLock);
      for (auto* connection : live) connection->ServerConnection::sendMessage(Message(juce::Identifier(type)));
    });
  } else if (command == "busy") {
    int ms = 0;
    words >> ms;
    juce::MessageManager::callAsync([ms] { juce::Thread::sleep(ms); });
  } else if (command == "hangup") {
    onMessageThread([] {
      std::set<FaultyConnection*> closing;
      {
        std::lock_guard lock(liveLock);
        closing = live;
      }
      for (auto* connection : closing) connection->disconnect(2000, juce::InterprocessConnection::Notify::yes);
    });
  } else if (command == "connections") {
    std::string answer;
    onMessageThread([&] {
      std::lock_guard lock(liveLock);
      answer = "connections " + std::to_string(live.size());
      for (auto* connection : live) answer += " " + connection->getLaneId().toStdString();
    });
    return answer;
  } else {
    return "unknown " + command;
  }
  return "ok";
}

std::string option(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::atoi(option(argc, argv, "--port").c_str());
  const auto logFile = option(argc, argv, "--logFile");
  juce::ScopedJuceInitialiser_GUI framework;
  if (!logFile.empty()) mixloom::Logger::logger->Initialize(logFile, mixloom::LogLevel::AUDIO, 100000, false, true);

  const auto key = mixloom::hostkey::generate();
  auto server = std::make_unique<Server>(port, key, [] { return std::make_unique<FaultyConnection>(); });
  if (!server->isListening()) {
    std::fprintf(stderr, "port %d is invalid or in use\n", port);
    return 2;
  }
  // The port is known only now; lanes start after "port <n>" below.
  const int boundPort = server->getPort();
  const auto written = mixloom::hostkey::createFileFor(boundPort, key);
  if (!written.valid) return 3;
  std::printf("port %d\n", server->getPort());
  std::fflush(stdout);

  std::thread commands([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      const auto answer = apply(line);
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
    juce::MessageManager::getInstance()->stopDispatchLoop();
  });
  juce::MessageManager::getInstance()->runDispatchLoop();
  commands.join();
  server.reset();
  mixloom::hostkey::removeFileFor(boundPort, key, written);
  return 0;
}
