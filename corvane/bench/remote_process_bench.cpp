// Round trip of one `process` block (2 x 2048 floats) from the remote client
// through Velarium, in a child process, to the VST3 gain test plug-in and
// back, for 1 and 8 lanes; beside it, in the same run and alternating with it
// block by block, the same plug-in in process and a raw TCP echo of the
// request's bytes (tcp_echo, written in C, in a child process of its own,
// both ends without Nagle).
//   remote_process_bench [blocks per lane and run, default 3000] [runs, default 5]
// Each run gives p50 and p99 of the echo and of the remote round trip, and the
// p50 of what the remote round trip costs beyond processing in process
// (remote - local, block by block); printed are the medians over the runs,
// that p50 against the echo's, the remote p99 against 1 ms plus the echo's,
// and the blocks that came back unprocessed (time-outs, or a block whose
// samples are not the input times the gain), each run after 100 blocks per
// lane that are not timed. Figures only: nothing here fails a build.
#include <juce_events/juce_events.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClientConnection.h"
#include "HostProtocol.h"
#include "PluginGroup.h"
#include "PluginTestSupport.h"
#include "VelariumProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int warmUpBlocks = 100;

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

// The C echo in a child process, and our end of its connection.
class Echo {
 public:
  explicit Echo(std::size_t bytes) : frameBytes(bytes), out(bytes, 'x'), in(bytes) {
    int fromChild[2];
    if (::pipe(fromChild) != 0) return;
    const std::string size = std::to_string(bytes);
    child = ::fork();
    if (child == 0) {
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::close(fromChild[0]);
      ::execl(TCP_ECHO_BINARY, TCP_ECHO_BINARY, size.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fromChild[1]);
    char line[64] = {};
    std::size_t used = 0;
    while (used + 1 < sizeof line && ::read(fromChild[0], line + used, 1) == 1 && line[used] != '\n') ++used;
    ::close(fromChild[0]);
    int port = 0;
    if (std::sscanf(line, "port %d", &port) != 1) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    noDelay(client);
  }
  ~Echo() {
    if (client >= 0) ::close(client);
    if (child > 0) ::waitpid(child, nullptr, 0);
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
  pid_t child = -1;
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
  double echoP50, echoP99, remoteP50, remoteP99, localP50, beyondLocalP50, remoteCpuP50;
  int unprocessed;
};

// The calling thread's own CPU time, in milliseconds: a caller that waits
// for its reply without spinning spends a small part of the round trip.
double threadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1.0e6;
}

// The gain plug-in at a factor of 0.5 on a group, remote or in process.
void loadHalvingGain(IPluginGroup& group) {
  const auto loaded = group.loadPlugin(mixloom::testing::describeTestPlugin("Mixloom Test Gain"), std::nullopt);
  const auto id = loaded.pluginId.value_or(PluginInstanceId::null());
  group.setPluginProcessingEnabled(id, true);
  group.setParameter(id, "Gain", 0.25f);  // 0.25 of a 0..2 range
  group.getLatency();
}

// `lanes` lanes on Velarium and as many in process, each with the gain
// plug-in; block by block an echo round trip, then each lane in process and
// through Velarium.
RunFigures run(int port, Echo& echo, int lanes, int blocksPerLane) {
  std::vector<std::unique_ptr<ClientConnection>> remotes;
  std::vector<std::unique_ptr<PluginGroup>> locals;
  for (int lane = 0; lane < lanes; ++lane) {
    remotes.push_back(std::make_unique<ClientConnection>(port, juce::String(lane)));
    loadHalvingGain(*remotes.back());
    locals.push_back(std::make_unique<PluginGroup>(juce::String(lane)));
    loadHalvingGain(*locals.back());
  }
  const auto input = inputBlock();
  juce::AudioBuffer<float> block(2, 2048);
  AudioPlayheadDelay playheads;
  std::vector<double> echoMs, remoteMs, localMs, beyondMs, remoteCpuMs;
  const auto count = static_cast<std::size_t>(lanes * blocksPerLane);
  echoMs.reserve(count);
  remoteMs.reserve(count);
  localMs.reserve(count);
  beyondMs.reserve(count);
  remoteCpuMs.reserve(count);
  int unprocessed = 0;
  const auto timed = [&](IPluginGroup& group) {
    block.makeCopyOf(input, true);
    playheads.accumulatedLatency = 0;
    const auto start = Clock::now();
    group.process(block, playheads);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // New lanes and freshly loaded plug-ins are slow on their first blocks,
  // on both sides alike: those are left out of the figures.
  for (int b = 0; b < warmUpBlocks; ++b) {
    playheads.addPlayhead(mixloom::testing::playheadAt(static_cast<juce::int64>(b) * 2048));
    for (int lane = 0; lane < lanes; ++lane) {
      echo.roundTrip();
      timed(*locals[static_cast<std::size_t>(lane)]);
      timed(*remotes[static_cast<std::size_t>(lane)]);
    }
  }
  for (int b = 0; b < blocksPerLane; ++b) {
    playheads.addPlayhead(mixloom::testing::playheadAt(static_cast<juce::int64>(b) * 2048));
    for (int lane = 0; lane < lanes; ++lane) {
      echoMs.push_back(echo.roundTrip());
      localMs.push_back(timed(*locals[static_cast<std::size_t>(lane)]));
      const double cpuBefore = threadCpuMs();
      remoteMs.push_back(timed(*remotes[static_cast<std::size_t>(lane)]));
      remoteCpuMs.push_back(threadCpuMs() - cpuBefore);
      beyondMs.push_back(remoteMs.back() - localMs.back());
      if (block.getSample(0, 7) != input.getSample(0, 7) * 0.5f || block.getSample(1, 2047) != input.getSample(1, 2047) * 0.5f)
        ++unprocessed;
    }
  }
  return {percentile(echoMs, 0.5),  percentile(echoMs, 0.99),  percentile(remoteMs, 0.5), percentile(remoteMs, 0.99),
          percentile(localMs, 0.5), percentile(beyondMs, 0.5), percentile(remoteCpuMs, 0.5), unprocessed};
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
      std::vector<double> echoP50, echoP99, remoteP50, remoteP99, localP50, beyondP50, cpuP50, ratio;
      int unprocessed = 0;
      for (int r = 0; r < runs; ++r) {
        const auto f = run(velarium.port(), echo, lanes, blocks);
        echoP50.push_back(f.echoP50);
        echoP99.push_back(f.echoP99);
        remoteP50.push_back(f.remoteP50);
        remoteP99.push_back(f.remoteP99);
        localP50.push_back(f.localP50);
        beyondP50.push_back(f.beyondLocalP50);
        cpuP50.push_back(f.remoteCpuP50);
        ratio.push_back(f.beyondLocalP50 / f.echoP50);
        unprocessed += f.unprocessed;
      }
      const char* plural = lanes == 1 ? " " : "s";
      std::printf("%d lane%s: C TCP echo     p50 %.3f ms  p99 %.3f ms\n", lanes, plural, median(echoP50), median(echoP99));
      std::printf("%d lane%s: in process     p50 %.3f ms\n", lanes, plural, median(localP50));
      std::printf("%d lane%s: Velarium       p50 %.3f ms  p99 %.3f ms (%s 1 ms + the echo's p99), "
                  "%d block%s unprocessed; calling thread's CPU p50 %.3f ms a block\n",
                  lanes, plural, median(remoteP50), median(remoteP99),
                  median(remoteP99) < 1.0 + median(echoP99) ? "under" : "OVER", unprocessed, unprocessed == 1 ? "" : "s",
                  median(cpuP50));
      std::printf("%d lane%s: remote - local p50 %.3f ms = %.2fx the echo's p50 (runs %.2f-%.2fx)\n", lanes, plural,
                  median(beyondP50), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()));
    }
  }
  ::rmdir((std::string(folder) + "/Mixloom").c_str());
  ::rmdir(folder);
  return 0;
}
