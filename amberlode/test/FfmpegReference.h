#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace amberlode::testing {

// What the ffmpeg command line decodes from file, as interleaved samples of
// the raw format given (f32le, s16le), with its own resampler when rate is
// set. The independent reference the decoders are measured against.
template <class Sample>
std::vector<Sample> ffmpegDecode(const std::string& file, const char* format, int channels, int rate = 0) {
  std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + file + "' -f " + format +
                        " -ac " + std::to_string(channels);
  if (rate > 0) command += " -ar " + std::to_string(rate);
  command += " -";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::vector<Sample> samples;
  Sample block[4096];
  size_t got = 0;
  while ((got = fread(block, sizeof(Sample), 4096, pipe)) > 0) samples.insert(samples.end(), block, block + got);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return samples;
}

// Interleaves per-channel vectors the way the raw reference is laid out.
template <class Sample>
std::vector<Sample> interleave(const std::vector<std::vector<Sample>>& channels) {
  std::vector<Sample> out;
  if (channels.empty()) return out;
  out.reserve(channels.size() * channels[0].size());
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& channel : channels) out.push_back(channel[i]);
  }
  return out;
}

}  // namespace amberlode::testing
