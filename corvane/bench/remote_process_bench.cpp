// Round trip of one `process` block (2 x 2048 floats) from the remote client
// through Velarium, in a child process, to the VST3 gain test plug-in and
// back, for 1 and 8 lanes; beside it, in the same run and alternating with
// it block by block, a raw loopback TCP echo of the request's bytes.
//   remote_process_bench [blocks per lane and run, default 3000] [runs, default 5]
// Each run gives p50 and p99 of both; printed are the medians over the runs,
// the ratio of the p50s and the blocks that came back unprocessed (time-outs,
// or a block whose samples are not the input times the gain). Figures only:
// nothing here fails a build.
#include <juce_events/juce_events.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "ClientConnection.h"
#include "HostProtocol.h"
#include "PluginTestSupport.h"
#include "VelariumProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A plain echo on 127.0.0.1 on a thread of its own: the same bytes each way,
// nothing decoded, both sockets without Nagle as the protocol's are.
class Echo {
 public:
  explicit Echo(std::size_t bytes) : frameBytes(bytes), out(bytes, 'x'), in(bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    server = std::thread([this, listener] {
      const int peer = ::accept(listener, nullptr, nullptr);
      ::close(listener);
      noDelay(peer);
      std::vector<char> buffer(frameBytes);
      while (readAll(peer, buffer.data(), frameBytes) && writeAll(peer, buffer.data(), frameBytes)) {
      }
      ::close(peer);
    });
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    noDelay(client);
  }
  ~Echo() {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    server.join();
  }

  // One round trip in milliseconds; negative when the echo failed.
  double roundTrip() {
    const auto start = Clock::now();
    if (!writeAll(client, out.data(), frameBytes) || !readAll(client, in.data(), frameBytes)) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  std::size_t frameBytes;
  std::vector<char> out, in;
  int client = -1;
  std::thread server;
};

juce::AudioBuffer<float> inputBlock() {
  juce::AudioBuffer<float> block(2, 2048);
  juce::Random random(11);
  for (int channel = 0; channel < 2; ++channel)
    for (int i = 0; i < 2048; ++i) block.setSample(channel, i, random.nextFloat() * 1.6f - 0.8f);
  return block;
}

// The bytes of one framed process request as the client sends it.
std::size_t processFrameBytes() {
  Message request(messageIds::process);
  hostprotocol::setAudioBlock(request, inputBlock());
  request.setProperty(messageIds::bpm, 124.0, nullptr);
  request.setProperty(messageIds::timeInSamples, static_cast<juce::int64>(0), nullptr);
  request.setProperty(messageIds::beatPosition, 0.0, nullptr);
  request.setProperty(messageIds::messageTime, juce::Time::getCurrentTime().toISO8601(true), nullptr);
  request.setProperty(messageIds::messageMsHires, 0.0, nullptr);
  juce::MemoryOutputStream stream;
  request.writeToStream(stream);
  return stream.getDataSize() + 8;
}

struct RunFigures {
  double echoP50, echoP99, remoteP50, remoteP99;
  int unprocessed;
};

// `lanes` lanes on Velarium, each with the gain plug-in at a factor of 0.5;
// block by block an echo round trip, then the lane's.
RunFigures run(int port, Echo& echo, int lanes, int blocksPerLane) {
  std::vector<std::unique_ptr<ClientConnection>> groups;
  for (int lane = 0; lane < lanes; ++lane) {
    groups.push_back(std::make_unique<ClientConnection>(port, juce::String(lane)));
    const auto loaded = groups.back()->loadPlugin(mixloom::testing::describeTestPlugin("Mixloom Test Gain"), std::nullopt);
    const auto id = loaded.pluginId.value_or(PluginInstanceId::null());
    groups.back()->setPluginProcessingEnabled(id, true);
    groups.back()->setParameter(id, "Gain", 0.25f);  // 0.25 of a 0..2 range
    groups.back()->getLatency();
  }
  const auto input = inputBlock();
  juce::AudioBuffer<float> block(2, 2048);
  AudioPlayheadDelay playheads;
  std::vector<double> echoMs, remoteMs;
  echoMs.reserve(static_cast<std::size_t>(lanes * blocksPerLane));
  remoteMs.reserve(static_cast<std::size_t>(lanes * blocksPerLane));
  int unprocessed = 0;
  for (int b = 0; b < blocksPerLane; ++b) {
    playheads.addPlayhead(mixloom::testing::playheadAt(static_cast<juce::int64>(b) * 2048));
    for (auto& group : groups) {
      echoMs.push_back(echo.roundTrip());
      block.makeCopyOf(input, true);
      playheads.accumulatedLatency = 0;
      const auto start = Clock::now();
      group->process(block, playheads);
      remoteMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (block.getSample(0, 7) != input.getSample(0, 7) * 0.5f || block.getSample(1, 2047) != input.getSample(1, 2047) * 0.5f)
        ++unprocessed;
    }
  }
  return {percentile(echoMs, 0.5), percentile(echoMs, 0.99), percentile(remoteMs, 0.5), percentile(remoteMs, 0.99),
          unprocessed};
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
  // Velarium's key file goes to a folder of this run, not the user's.
  char folder[] = "/tmp/remote-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  ::setenv("XDG_CONFIG_HOME", folder, 1);
  juce::ScopedJuceInitialiser_GUI framework;
  {
    velarium::testing::VelariumProcess velarium;
    const auto frameBytes = processFrameBytes();
    Echo echo(frameBytes);
    std::printf("process round trip through Velarium and the VST3 gain plug-in, %d blocks per lane, median of %d runs;\n"
                "the echo sends the request's %zu bytes each way, alternating with the lanes' round trips\n",
                blocks, runs, frameBytes);
    for (const int lanes : {1, 8}) {
      std::vector<double> echoP50, echoP99, remoteP50, remoteP99, ratio;
      int unprocessed = 0;
      for (int r = 0; r < runs; ++r) {
        const auto f = run(velarium.port(), echo, lanes, blocks);
        echoP50.push_back(f.echoP50);
        echoP99.push_back(f.echoP99);
        remoteP50.push_back(f.remoteP50);
        remoteP99.push_back(f.remoteP99);
        ratio.push_back(f.remoteP50 / f.echoP50);
        unprocessed += f.unprocessed;
      }
      std::printf("%d lane%s: raw TCP echo  p50 %.3f ms  p99 %.3f ms\n", lanes, lanes == 1 ? " " : "s", median(echoP50),
                  median(echoP99));
      std::printf("%d lane%s: Velarium      p50 %.3f ms  p99 %.3f ms  p50 %.2fx the echo's (runs %.2f-%.2fx), "
                  "p99 %s 1 ms, %d block%s unprocessed\n",
                  lanes, lanes == 1 ? " " : "s", median(remoteP50), median(remoteP99), median(ratio),
                  *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                  median(remoteP99) < 1.0 ? "under" : "OVER", unprocessed, unprocessed == 1 ? "" : "s");
    }
  }
  ::rmdir((std::string(folder) + "/Mixloom").c_str());
  ::rmdir(folder);
  return 0;
}
