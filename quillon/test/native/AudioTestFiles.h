#pragma once
// Track bytes for the decoder and converter tests: fixture files, files made
// by the ffmpeg command line, and WAV images built here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "FixtureFiles.h"
#include "TempFolder.h"

namespace audio_test {

using mixloom_test::fixture;
using mixloom_test::readBytes;

inline void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A private folder per test process, removed when it ends.
inline std::string scratch(const std::string& name) {
  static const mixloom_test::TempFolder folder("quillon-audio");
  return folder.path(name);
}

// Runs the ffmpeg command line with `arguments` and returns the file it wrote.
inline std::vector<uint8_t> makeWithFfmpeg(const std::string& arguments, const std::string& name) {
  const std::string path = scratch(name);
  mixloom_test::commandOutput("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " '" + path + "'",
                              "ffmpeg");
  return readBytes(path);
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A canonical WAV image of `data` (interleaved samples already encoded).
inline std::vector<uint8_t> wavImage(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                                     const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  const char* riff = "RIFF";
  out.insert(out.end(), riff, riff + 4);
  put32(out, static_cast<uint32_t>(36 + data.size()));
  const char* head = "WAVEfmt ";
  out.insert(out.end(), head, head + 8);
  put32(out, 16);
  put16(out, format);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bits / 8);
  put16(out, static_cast<uint16_t>(channels * bits / 8));
  put16(out, bits);
  const char* chunk = "data";
  out.insert(out.end(), chunk, chunk + 4);
  put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace audio_test
