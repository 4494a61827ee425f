// Runs raw stereo audio (32-bit float, little-endian, interleaved, 44100 Hz)
// through one lane's built-in chain in blocks of 2048 frames:
//
//   lane_dsp_driver IN.f32 OUT.f32 [--only STAGE] [id=value ...] [--at SECONDS id=value ...]
//
// --only runs one stage of the chain instead of all: compressors, transition,
// effect or production.
// Each id=value sets a lane parameter (track_compressor_amount or an id of the
// three layouts) before the first block; after "--at SECONDS" the settings
// that follow take effect from the block that holds that time. A last short
// block is padded with silence and cut again on output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "BuiltInChain.h"

namespace {

struct Change {
  long long frame;
  std::string id;
  float value;
};

std::vector<Change> parseChanges(int argc, char** argv, BuiltInChain::Stage& stage) {
  std::vector<Change> changes;
  long long frame = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--only" && i + 1 < argc) {
      stage = BuiltInChain::stageNamed(argv[++i]);
      continue;
    }
    if (argument == "--at" && i + 1 < argc) {
      frame = static_cast<long long>(std::stod(argv[++i]) * 44100.0);
      continue;
    }
    const auto equals = argument.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("expected id=value, got " + argument);
    changes.push_back({frame, argument.substr(0, equals), std::stof(argument.substr(equals + 1))});
  }
  return changes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: lane_dsp_driver IN.f32 OUT.f32 [--only STAGE] [id=value ...] [--at SECONDS id=value ...]\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    std::ofstream out(argv[2], std::ios::binary);
    if (!in || !out) throw std::runtime_error("cannot open the input or the output file");
    BuiltInChain::Stage stage = BuiltInChain::Stage::all;
    const std::vector<Change> changes = parseChanges(argc, argv, stage);

    BuiltInChain chain;
    constexpr int blockFrames = 2048;
    std::vector<float> interleaved(2 * blockFrames);
    juce::AudioBuffer<float> block(2, blockFrames);
    size_t nextChange = 0;
    for (long long frame = 0;; frame += blockFrames) {
      in.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
      const auto frames = static_cast<int>(in.gcount() / static_cast<std::streamsize>(2 * sizeof(float)));
      if (frames == 0) break;
      while (nextChange < changes.size() && changes[nextChange].frame < frame + blockFrames) {
        chain.setParameter(changes[nextChange].id, changes[nextChange].value);
        ++nextChange;
      }
      block.clear();
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) block.setSample(c, i, interleaved[static_cast<size_t>(2 * i + c)]);
      chain.process(block, stage);
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) interleaved[static_cast<size_t>(2 * i + c)] = block.getSample(c, i);
      out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(2 * frames * sizeof(float)));
      if (frames < blockFrames) break;
    }
    if (!out) throw std::runtime_error("writing the output failed");
  } catch (const std::exception& error) {
    std::cerr << "lane_dsp_driver: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
