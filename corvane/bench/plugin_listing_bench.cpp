// Listing installed plug-ins without loading them: 500 copies of a VST3 test
// bundle (their modules hard-linked, or linked where the folders lie on
// different file systems; listing reads directory entries only), entered by
// the catalogue as getPluginList does it (open, list, save, reopen, read
// with the Loopcloud filter) and by the listing step alone, next to
// `find -name '*.vst3'` and `find -name '*.component'` over the folders the
// listing walks for each format, measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Logger.h"
#include "PluginList.h"

namespace {

constexpr int bundleCount = 500;

struct Installation {
  juce::File root;
  juce::File bundles;
  juce::File dataDir;
  juce::String findCommand;

  Installation() {
    root = juce::File::createTempFile("corvane-listing-bench");
    root.createDirectory();
    setenv("HOME", root.getChildFile("home").getFullPathName().toRawUTF8(), 1);
    setenv(PluginList::systemFoldersVariable, "", 1);
    root.getChildFile("home").createDirectory();
    mixloom::Logger::logger->Initialize(root.getChildFile("bench.log").getFullPathName().toStdString(),
                                        mixloom::LogLevel::INFO, 250, false, true);
    bundles = root.getChildFile("VST3");
    dataDir = root.getChildFile("data");
    const auto source = juce::File(MIXLOOM_TEST_PLUGIN_DIR).getChildFile("Mixloom Test Gain.vst3");
    const auto module = source.getChildFile("Contents/x86_64-linux/Mixloom Test Gain.so");
    for (int i = 0; i < bundleCount; ++i) {
      const auto name = "Bench Plugin " + juce::String(i);
      // Spread over makers' folders as installers do.
      const auto bundle = bundles.getChildFile("Maker " + juce::String(i % 20)).getChildFile(name + ".vst3");
      const auto moduleCopy = bundle.getChildFile("Contents/x86_64-linux/" + name + ".so");
      moduleCopy.getParentDirectory().createDirectory();
      if (::link(module.getFullPathName().toRawUTF8(), moduleCopy.getFullPathName().toRawUTF8()) != 0)
        module.createSymbolicLink(moduleCopy, true);
    }
    // The folders the listing searches, as the list itself builds them:
    // once for VST3 bundles and once for Audio Unit components.
    PluginList list(dataDir);
    const std::pair<juce::AudioPluginFormat*, const char*> walks[] = {{&list.vst3Format, "*.vst3"},
                                                                      {&list.audioUnitFormat, "*.component"}};
    for (const auto& [format, pattern] : walks) {
      juce::Array<juce::File> directories{bundles};
      const auto searchPath = list.getFileSearchPath(*format, directories);
      if (findCommand.isNotEmpty()) findCommand << " && ";
      findCommand << "find";
      for (int i = 0; i < searchPath.getNumPaths(); ++i)
        if (searchPath[i].isDirectory()) findCommand << " '" << searchPath[i].getFullPathName() << "'";
      findCommand << " -name '" << pattern << "' > /dev/null";
    }
  }
  ~Installation() { root.deleteRecursively(); }
};

Installation& installation() {
  static Installation instance;
  return instance;
}

void countBundles(benchmark::State& state) {
  state.counters["bundles_per_s"] =
      benchmark::Counter(static_cast<double>(bundleCount), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GetPluginListWork(benchmark::State& state) {
  auto& setup = installation();
  for (auto _ : state) {
    {
      PluginList list(setup.dataDir);
      list.listPluginsWithoutOpening({setup.bundles});
      list.savePluginList();
    }
    PluginList list(setup.dataDir);
    auto plugins = list.getPlugins(list.getLoopCloudPluginFilter());
    if (plugins.size() != bundleCount) state.SkipWithError("listing lost bundles");
    benchmark::DoNotOptimize(plugins);
  }
  countBundles(state);
}
BENCHMARK(BM_GetPluginListWork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPluginsWithoutOpening(benchmark::State& state) {
  auto& setup = installation();
  PluginList list(setup.dataDir);
  for (auto _ : state) {
    list.listPluginsWithoutOpening({setup.bundles});
    benchmark::DoNotOptimize(list.knownPlugins.getTypes().size());
  }
  countBundles(state);
}
BENCHMARK(BM_ListPluginsWithoutOpening)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindCommand(benchmark::State& state) {
  auto& setup = installation();
  for (auto _ : state)
    if (std::system(setup.findCommand.toRawUTF8()) != 0) state.SkipWithError("find failed");
  countBundles(state);
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
