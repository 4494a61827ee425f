#pragma once

#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioEncoder.h"

namespace amberlode::testing {

// Quotes a word for /bin/sh.
inline std::string shellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult runCommand(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string output;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  return {pclose(pipe), output};
}

// Interleaved float samples that a decoding command writes to its output.
inline std::vector<float> decodedSamples(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::vector<float> samples;
  std::array<float, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), sizeof(float), chunk.size(), pipe)) > 0) {
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + n);
  }
  pclose(pipe);
  return samples;
}

inline std::vector<float> decodeWithFfmpeg(const std::string& file) {
  return decodedSamples("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -f f32le -");
}

// FFmpeg's Ogg demuxer drops the first 128 samples of a Vorbis stream; sox
// decodes through libvorbisfile, which honours the granule positions.
inline std::vector<float> decodeWithSox(const std::string& file) {
  return decodedSamples("sox " + shellQuote(file) + " -t f32 - 2>/dev/null");
}

// Deterministic test signal: a different tone per channel, so swapped or
// duplicated channels show in comparisons.
inline float testSample(int channel, int64_t frame, int sampleRate = 44100) {
  const double frequency = channel == 0 ? 440.0 : 660.0;
  return static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(frame) / sampleRate));
}

inline std::vector<std::vector<float>> testBlock(int64_t start, size_t length, int channels = 2) {
  std::vector<std::vector<float>> block(static_cast<size_t>(channels), std::vector<float>(length));
  for (int c = 0; c < channels; ++c) {
    for (size_t i = 0; i < length; ++i) block[c][i] = testSample(c, start + static_cast<int64_t>(i));
  }
  return block;
}

// Pushes `blocks` blocks of `blockLength` frames of the test signal.
inline void pushTestSignal(AudioEncoder& encoder, size_t blockLength, int blocks, int channels = 2) {
  for (int b = 0; b < blocks; ++b) {
    auto block = testBlock(static_cast<int64_t>(b) * static_cast<int64_t>(blockLength), blockLength, channels);
    if (!encoder.process(block)) throw std::runtime_error("process failed");
  }
}

}  // namespace amberlode::testing
