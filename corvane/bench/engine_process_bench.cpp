// CorvaneEngine::processAudio for 8 lanes on stereo blocks of 2048 samples:
// without plug-ins, with the gain test plug-in in process and with it in the
// test plug-in host (a child process). Prints the real-time factor per lane:
// seconds of one lane's audio processed per second of that lane's share of
// the processing time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "CorvaneEngine.h"
#include "Logger.h"
#include "PluginTestSupport.h"
#include "RemotePluginHostSetting.h"
#include "RemoteTestSupport.h"

namespace {

constexpr int lanes = 8;
constexpr int blockSize = 2048;

enum class Mode { noPlugins, inProcess, remote };

double run(Mode mode, int rounds, int port) {
  remotePluginHostPort.reset();
  if (mode == Mode::remote) remotePluginHostPort = port;
  CorvaneEngine engine;
  for (size_t lane = 0; lane < lanes; ++lane) {
    engine.getOrCreateCorvaneInstance(lane);
    if (mode == Mode::noPlugins) continue;
    const auto result =
        engine.loadPlugin(lane, mixloom::testing::describeTestPlugin("Mixloom Test Gain"), std::nullopt);
    if (!result.pluginId.has_value()) {
      std::fprintf(stderr, "loading the gain plug-in failed: %s\n", result.errorMessage.toRawUTF8());
      std::exit(1);
    }
    engine.enablePluginProcessing(lane, *result.pluginId, true);
  }
  juce::AudioBuffer<float> block(2, blockSize);
  juce::Random random(3);
  const auto fill = [&] {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < blockSize; ++i) block.setSample(c, i, random.nextFloat() - 0.5f);
  };
  engine.initializeProcessAudio(0);
  double seconds = 0.0;
  for (int round = 0; round < rounds; ++round) {
    const auto playhead = mixloom::testing::playheadAt(static_cast<juce::int64>(round) * blockSize);
    for (size_t lane = 0; lane < lanes; ++lane) {
      fill();  // outside the timed part
      const auto start = std::chrono::steady_clock::now();
      engine.processAudio(lane, block, playhead);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double audioPerLane = rounds * blockSize / 44100.0;
  return audioPerLane / (seconds / lanes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  juce::ScopedJuceInitialiser_GUI framework;
  mixloom::Logger::logger->Initialize("", mixloom::LogLevel::WARN, 250, false, false);
  corvane::testing::HostProcess host(corvane::testing::testPluginHost());
  std::printf("rounds of 8 lanes x 2048 samples: %d\n", rounds);
  std::printf("no plug-ins:            %8.1f x real time per lane\n", run(Mode::noPlugins, rounds, 0));
  std::printf("gain plug-in in process: %7.1f x real time per lane\n", run(Mode::inProcess, rounds, 0));
  std::printf("gain plug-in remote:     %7.1f x real time per lane\n", run(Mode::remote, rounds, host.port()));
  return 0;
}
