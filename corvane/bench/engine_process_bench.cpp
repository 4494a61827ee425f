// CorvaneEngine::processAudio on stereo blocks of 2048 samples of noise, for
// one lane and for 8: every effect off (the lane's defaults), every built-in
// effect on, the gain test plug-in in process and in the test plug-in host (a
// child process). Beside them, the framework's dsp::Compressor followed by
// dsp::Limiter on the same blocks. Prints the real-time factor per lane:
// seconds of one lane's audio processed per second of that lane's share of
// the processing time. The runs alternate (one lane, eight lanes, the pair)
// and each figure is the median of five.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "CorvaneEngine.h"
#include "FrameworkCompressorAndLimiter.h"
#include "Logger.h"
#include "PluginTestSupport.h"
#include "RemotePluginHostSetting.h"
#include "RemoteTestSupport.h"

namespace {

constexpr int blockSize = 2048;
constexpr int repeats = 5;

enum class Mode { effectsOff, effectsOn, inProcess, remote };

void switchEffectsOn(CorvaneEngine& engine, size_t lane) {
  const auto change = [](const juce::String& id, float value) {
    ParameterChange c;
    c.parameter = id;
    c.value = value;
    return c;
  };
  engine.setParameters(lane, {change("track_compressor_amount", 0.5f), change("effect_block_enabled", 1),
                              change("effect_block_dry_wet", 0.3f), change("production_effects_limiter_enabled", 1),
                              change("production_effects_limiter_gain", 6)});
}

// The same noise for every run.
std::vector<juce::AudioBuffer<float>> makeBlocks(int count) {
  std::vector<juce::AudioBuffer<float>> blocks;
  juce::Random random(3);
  for (int b = 0; b < count; ++b) {
    juce::AudioBuffer<float> block(2, blockSize);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < blockSize; ++i) block.setSample(c, i, random.nextFloat() - 0.5f);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

const std::vector<juce::AudioBuffer<float>>& blocks() {
  static const auto made = makeBlocks(64);
  return made;
}

// Times `process` on a copy of each block in turn; returns seconds.
double timeBlocks(int count, const std::function<void(juce::AudioBuffer<float>&, int)>& process) {
  juce::AudioBuffer<float> block(2, blockSize);
  double seconds = 0.0;
  for (int n = 0; n < count; ++n) {
    const auto& source = blocks()[static_cast<size_t>(n) % blocks().size()];
    for (int c = 0; c < 2; ++c) block.copyFrom(c, 0, source, c, 0, blockSize);  // outside the timed part
    const auto start = std::chrono::steady_clock::now();
    process(block, n);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return seconds;
}

double realTimeFactor(int blocksPerLane, double secondsPerLane) {
  return blocksPerLane * blockSize / 44100.0 / secondsPerLane;
}

double runEngine(Mode mode, int lanes, int rounds, int port) {
  remotePluginHostPort.reset();
  if (mode == Mode::remote) remotePluginHostPort = port;
  CorvaneEngine engine;
  for (size_t lane = 0; lane < static_cast<size_t>(lanes); ++lane) {
    engine.getOrCreateCorvaneInstance(lane);
    if (mode == Mode::effectsOn) switchEffectsOn(engine, lane);
    if (mode != Mode::inProcess && mode != Mode::remote) continue;
    const auto result =
        engine.loadPlugin(lane, mixloom::testing::describeTestPlugin("Mixloom Test Gain"), std::nullopt);
    if (!result.pluginId.has_value()) {
      std::fprintf(stderr, "loading the gain plug-in failed: %s\n", result.errorMessage.toRawUTF8());
      std::exit(1);
    }
    engine.enablePluginProcessing(lane, *result.pluginId, true);
  }
  engine.initializeProcessAudio(0);
  const double seconds = timeBlocks(rounds * lanes, [&](juce::AudioBuffer<float>& block, int n) {
    const juce::int64 round = n / lanes;
    engine.processAudio(static_cast<size_t>(n % lanes), block, mixloom::testing::playheadAt(round * blockSize));
  });
  return realTimeFactor(rounds, seconds / lanes);
}

double runFrameworkPair(int rounds) {
  FrameworkCompressorAndLimiter pair;
  return realTimeFactor(rounds, timeBlocks(rounds, [&](juce::AudioBuffer<float>& block, int) { pair.process(block); }));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  juce::ScopedJuceInitialiser_GUI framework;
  mixloom::Logger::logger->Initialize("", mixloom::LogLevel::WARN, 250, false, false);
  corvane::testing::HostProcess host(corvane::testing::testPluginHost());
  std::printf("blocks of 2048 samples per lane: %d, median of %d\n", rounds, repeats);
  std::printf("%-26s %12s %12s %10s\n", "x real time per lane", "one lane", "eight lanes", "8 vs 1");
  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"every effect off", Mode::effectsOff},
               {"every effect on", Mode::effectsOn},
               {"gain plug-in in process", Mode::inProcess},
               {"gain plug-in remote", Mode::remote}};
  for (const auto& m : modes) {
    std::vector<double> one, eight;
    for (int r = 0; r < repeats; ++r) {
      one.push_back(runEngine(m.mode, 1, rounds, host.port()));
      eight.push_back(runEngine(m.mode, 8, rounds, host.port()));
    }
    const double a = median(one), b = median(eight);
    // Cost per lane of eight against one lane's: above 1 when lanes slow each other.
    std::printf("%-26s %12.1f %12.1f %9.2fx\n", m.name, a, b, a / b);
  }
  std::vector<double> pair;
  for (int r = 0; r < repeats; ++r) pair.push_back(runFrameworkPair(rounds));
  std::printf("%-26s %12.1f\n", "framework compressor+limiter", median(pair));
  return 0;
}
