// What a beat costs near the start and near the end of a 7,200-entry map
// (an hour of half-second beats, a new ratio each), through the kit handler,
// beat by beat as the host feeds it: the two should cost the same.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "ElastiqueStretchHandler.h"

namespace {
constexpr int kRate = 44100;
constexpr int kBeat = kRate / 2;
constexpr int kEntries = 7200;
constexpr int kBeats = 200;

std::vector<StretchData> hourMap() {
  std::vector<StretchData> map;
  double out = 0;
  for (int i = 0; i < kEntries; ++i) {
    const double stretch = 0.8 + 0.45 * ((i * 37) % 100) / 100.0;
    map.push_back(StretchData{0.5 * i, 0.5, out, 0.5 * stretch, 0, stretch, 1.0});
    out += 0.5 * stretch;
  }
  return map;
}

// Seconds per beat for kBeats beats from map entry `first` on.
double secondsPerBeat(const std::vector<StretchData>& map, int first) {
  ElastiqueStretchHandler handler([](EventDataOut) {});
  EventDataIn init;
  init.type = "initialize";
  init.sampleRate = kRate;
  init.stretchMap = map;
  handler.processRequest(init);
  std::vector<float> beat(kBeat);
  for (int i = 0; i < kBeat; ++i) beat[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * i / kRate));
  double spent = 0;
  for (int b = first; b < first + kBeats; ++b) {
    EventDataIn request;
    request.type = "audio-stretch-request";
    request.sampleRate = kRate;
    request.beatNr = b;
    request.isFirstBeat = b == first;
    request.outputOffset = static_cast<int32_t>(std::lround(map[b].outputTime * kRate));
    request.length = kBeat;
    request.left = beat;
    request.right = beat;
    const auto started = std::chrono::steady_clock::now();
    handler.processRequest(std::move(request));
    if (b > first) spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  return spent / (kBeats - 1);
}
}  // namespace

int main() {
  // Every handler creates its log file in the working folder: a private one.
  char folder[] = "/tmp/lentamo-map-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  const std::vector<StretchData> map = hourMap();
  // Alternated, best of three each, so that the load of the machine falls on both alike.
  double nearStart = 1e9, nearEnd = 1e9;
  for (int round = 0; round < 3; ++round) {
    nearStart = std::min(nearStart, secondsPerBeat(map, 0));
    nearEnd = std::min(nearEnd, secondsPerBeat(map, 6900));
  }
  std::printf("kit, 7200-entry map: a beat near entry 0 %.3f ms, near entry 6900 %.3f ms (ratio %.2f, target 1)\n",
              1e3 * nearStart, 1e3 * nearEnd, nearEnd / nearStart);
  return 0;
}
