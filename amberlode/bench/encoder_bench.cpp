// Encoding five minutes of stereo 44.1 kHz pushed in 2048-sample blocks, per
// format, next to the ffmpeg command line encoding the same samples from a
// raw float file in the same run. Best of BENCH_REPEATS runs (default 3).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AudioEncoder.h"

using namespace amberlode;

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrames = 5 * 60 * kRate;
constexpr size_t kBlock = 2048;

// A few drifting partials over soft noise: enough structure and detail that
// the encoders do real work, and the same on every run.
std::vector<std::vector<float>> makeSignal() {
  std::vector<std::vector<float>> channels(2, std::vector<float>(kFrames));
  uint32_t noise = 12345;
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    for (int c = 0; c < 2; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double hiss = (static_cast<double>(noise >> 8) / (1u << 24) - 0.5) * 0.02;
      const double base = 110.0 * (1 + c * 0.5) * (1 + 0.01 * std::sin(2 * M_PI * 0.1 * t));
      double value = hiss;
      for (int k = 1; k <= 6; ++k) value += 0.25 / k * std::sin(2 * M_PI * base * k * t + c);
      channels[c][i] = static_cast<float>(value * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t)));
    }
  }
  return channels;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double encodeNative(const std::vector<std::vector<float>>& signal, AudioFormat format, const std::string& path) {
  const auto begin = std::chrono::steady_clock::now();
  AudioEncoder encoder(path, format, EncoderOptions{});
  if (!encoder.start()) throw std::runtime_error(encoder.getLastError());
  std::vector<std::vector<float>> block(2);
  for (size_t start = 0; start < kFrames; start += kBlock) {
    const size_t length = std::min(kBlock, kFrames - start);
    // The copy out of the caller's arrays is part of what every call pays.
    for (int c = 0; c < 2; ++c) block[c].assign(signal[c].begin() + start, signal[c].begin() + start + length);
    encoder.process(block);
  }
  encoder.flush();
  encoder.close();
  return seconds(std::chrono::steady_clock::now() - begin);
}

double encodeWithFfmpeg(const std::string& raw, const std::string& codecArguments, const std::string& path) {
  const std::string command = "ffmpeg -nostdin -v error -y -f f32le -ar 44100 -ac 2 -i '" + raw + "' " +
                              codecArguments + " '" + path + "'";
  const auto begin = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
  return seconds(std::chrono::steady_clock::now() - begin);
}

}  // namespace

int main() {
  const int repeats = std::max(1, std::atoi(getenv("BENCH_REPEATS") ? getenv("BENCH_REPEATS") : "3"));
  std::string folder = (std::filesystem::temp_directory_path() / "amberlode-encoder-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  const auto signal = makeSignal();
  const std::string raw = folder + "/signal.f32";
  {
    std::ofstream out(raw, std::ios::binary);
    for (size_t i = 0; i < kFrames; ++i) {
      out.write(reinterpret_cast<const char*>(&signal[0][i]), sizeof(float));
      out.write(reinterpret_cast<const char*>(&signal[1][i]), sizeof(float));
    }
  }

  struct Row {
    const char* name;
    AudioFormat format;
    const char* extension;
    // The command line set to what the encoder's defaults are.
    const char* ffmpegArguments;
  } rows[] = {
      {"FLAC", AudioFormat::FLAC, "flac", "-c:a flac -compression_level 5 -sample_fmt s16"},
      {"MP3", AudioFormat::MP3, "mp3", "-c:a libmp3lame -b:a 320k"},
      {"AAC", AudioFormat::AAC, "aac", "-c:a aac -b:a 128k -f adts"},
      {"WAV", AudioFormat::WAV, "wav", "-c:a pcm_s16le"},
      {"Ogg Vorbis", AudioFormat::OGG, "ogg", "-c:a libvorbis"},
  };
  std::printf("5 min stereo 44.1 kHz in %zu-sample blocks, best of %d\n", kBlock, repeats);
  std::printf("%-11s %12s %12s %8s\n", "format", "native s", "ffmpeg s", "ratio");
  for (const Row& row : rows) {
    double native = 1e9;
    double peer = 1e9;
    for (int r = 0; r < repeats; ++r) {
      native = std::min(native, encodeNative(signal, row.format, folder + "/native." + row.extension));
      peer = std::min(peer, encodeWithFfmpeg(raw, row.ffmpegArguments, folder + "/ffmpeg." + row.extension));
    }
    std::printf("%-11s %12.3f %12.3f %7.2fx\n", row.name, native, peer, native / peer);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
