#pragma once
// The beat pipeline's result, handed from the worker thread to the
// completion handler of processAsync.
#include <cstdint>
#include <utility>
#include <vector>

// A beat time in seconds and its position in a four-beat bar (1 to 4, 1 the
// first beat of the bar).
using LabelledBeat = std::pair<double, uint32_t>;

struct ProcessResult {
  std::vector<double> beatTimes;            // regularised beats, seconds
  std::vector<LabelledBeat> beats;          // tracked beats, labelled
  std::vector<LabelledBeat> beats_aligned;  // regularised beats, re-phased labels
  bool stableBPM = false;
  double processTime = 0;  // whole milliseconds of the background step
};
