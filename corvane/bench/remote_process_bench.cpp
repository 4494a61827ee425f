// Round trip of one `process` block (2 x 2048 floats) through the plug-in host
// protocol to the test plug-in host in a child process, for 1 and 8 lanes,
// next to a raw loopback TCP echo of the same number of bytes in the same run.
//   remote_process_bench [blocks per lane, default 10000]
// Figures only: p50, p99 and the largest round trip in milliseconds, and the
// blocks that came back unprocessed (time-outs).
#include <juce_events/juce_events.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ClientConnection.h"
#include "HostProtocol.h"
#include "Logger.h"
#include "PluginFormats.h"
#include "RemoteTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50, p99, max;
};

Figures figuresOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  return {at(0.50), at(0.99), ms.back()};
}

void print(const char* name, std::size_t count, const Figures& f) {
  std::printf("%-28s %7zu round trips  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms\n", name, count, f.p50, f.p99, f.max);
}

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

// A plain echo on 127.0.0.1: the same bytes each way, nothing decoded.
std::vector<double> rawEcho(std::size_t frameBytes, int rounds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(frameBytes);
    for (int i = 0; i < rounds; ++i)
      if (!readAll(peer, buffer.data(), frameBytes) || !writeAll(peer, buffer.data(), frameBytes)) break;
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::vector<char> out(frameBytes, 'x'), in(frameBytes);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!writeAll(client, out.data(), frameBytes) || !readAll(client, in.data(), frameBytes)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(client);
  server.join();
  ::close(listener);
  return ms;
}

// The bytes of one framed process request as the client sends it.
std::size_t processFrameBytes() {
  juce::AudioBuffer<float> block(2, 2048);
  block.clear();
  Message request(messageIds::process);
  request.setProperty(messageIds::buffer, hostprotocol::encodeAudioBlock(block), nullptr);
  request.setProperty(messageIds::bpm, 120.0, nullptr);
  request.setProperty(messageIds::timeInSamples, static_cast<juce::int64>(0), nullptr);
  request.setProperty(messageIds::beatPosition, 0.0, nullptr);
  request.setProperty(messageIds::messageTime, juce::Time::getCurrentTime().toISO8601(true), nullptr);
  request.setProperty(messageIds::messageMsHires, 0.0, nullptr);
  juce::MemoryOutputStream stream;
  request.writeToStream(stream);
  return stream.getDataSize() + 8;
}

struct LaneRun {
  std::vector<double> ms;
  int unprocessed = 0;
};

LaneRun protocolRun(int port, int lanes, int blocksPerLane) {
  std::vector<std::unique_ptr<ClientConnection>> groups;
  std::vector<PluginInstanceId> ids;
  for (int lane = 0; lane < lanes; ++lane) {
    groups.push_back(std::make_unique<ClientConnection>(port, juce::String(lane)));
    const auto loaded = groups.back()->loadPlugin(AudioUnitTestFormat::describe("Gain"), std::nullopt);
    const auto id = loaded.pluginId.value_or(PluginInstanceId::null());
    groups.back()->setPluginProcessingEnabled(id, true);
    groups.back()->setParameter(id, "gain", 0.25f);  // a factor of 0.5
    groups.back()->getLatency();
  }
  AudioPlayheadDelay playheads;
  juce::AudioBuffer<float> block(2, 2048);
  LaneRun run;
  run.ms.reserve(static_cast<std::size_t>(lanes * blocksPerLane));
  for (int b = 0; b < blocksPerLane; ++b) {
    AudioPlayhead playhead;
    playhead.position.setBpm(124.0);
    playhead.position.setTimeInSamples(static_cast<juce::int64>(b) * 2048);
    playhead.position.setPpqPosition(b * 2048 / 44100.0 * 124.0 / 60.0);
    playheads.addPlayhead(playhead);
    for (auto& group : groups) {
      for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(block.getWritePointer(channel), 1.0f, 2048);
      playheads.accumulatedLatency = 0;
      const auto start = Clock::now();
      group->process(block, playheads);
      run.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (block.getSample(1, 2047) != 0.5f) ++run.unprocessed;
    }
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  juce::ScopedJuceInitialiser_GUI framework;
  corvane::testing::HostProcess host(corvane::testing::testPluginHost());

  const auto frameBytes = processFrameBytes();
  std::printf("process round trip, %d blocks per lane; a request frame is %zu bytes each way\n", blocks, frameBytes);
  const auto echo = figuresOf(rawEcho(frameBytes, blocks));
  print("raw TCP echo (same bytes)", static_cast<std::size_t>(blocks), echo);
  for (const int lanes : {1, 8}) {
    const auto run = protocolRun(host.port(), lanes, blocks);
    const auto figures = figuresOf(run.ms);
    char name[64];
    std::snprintf(name, sizeof name, "protocol, %d lane%s", lanes, lanes == 1 ? "" : "s");
    print(name, run.ms.size(), figures);
    std::printf("%-28s p50 %.2fx the echo's, p99 %s 2 ms, %d block%s unprocessed (time-outs)\n", "", figures.p50 / echo.p50,
                figures.p99 < 2.0 ? "under" : "OVER", run.unprocessed, run.unprocessed == 1 ? "" : "s");
  }
  return 0;
}
