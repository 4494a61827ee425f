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
template <class Channel>
std::vector<typename Channel::value_type> interleave(const std::vector<Channel>& channels) {
  std::vector<typename Channel::value_type> out;
  if (channels.empty()) return out;
  out.reserve(channels.size() * channels[0].size());
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& channel : channels) out.push_back(channel[i]);
  }
  return out;
}

// The channels of a result as plain vectors, to compare with a reference
// built the plain way.
template <class Channel>
std::vector<std::vector<typename Channel::value_type>> plainChannels(const std::vector<Channel>& channels) {
  std::vector<std::vector<typename Channel::value_type>> out;
  for (const auto& channel : channels) out.emplace_back(channel.begin(), channel.end());
  return out;
}

}  // namespace amberlode::testing
