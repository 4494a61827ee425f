#pragma once
// The kit's band-limited resampler for the pitch: a Blackman-windowed sinc
// of eight zero crossings, its cut-off lowered when the pitch goes up so that
// nothing folds back, tabulated and read with linear interpolation. Stereo,
// interleaved. Output frame j is the input at time `start + j * pitch`: no
// delay in the content, only the few frames of look-ahead it waits for.
// Every buffer is made by prepare; nothing allocates afterwards.
#include <cstdint>
#include <vector>

namespace lentamo_kit {

class PitchResampler {
 public:
  // Room for pushes of up to `maxPush` frames; throws std::bad_alloc.
  void prepare(int maxPush);
  // Starts at stream frame `at`, with the `frames` frames before it as the
  // left context (they are not given out again).
  void start(const float* history, int frames, int64_t at);
  // Input frames per output frame, within [0.25, 4], from now on.
  void setPitch(double pitch);
  // The same from stream frame `at` on (not before the frames pushed so
  // far end): outputs before it step at the old pitch, the one across it
  // at each pitch for its share, so no output frame is gained or lost.
  void setPitchAt(double at, double pitch);
  // Appends `frames` frames and writes up to `room` output frames to `out`;
  // returns how many it wrote.
  int64_t push(const float* frames, int count, float* out, int64_t room);

 private:
  void buildTable(double cutoff);

  static constexpr int kZeroCrossings = 8;
  static constexpr int kPhases = 64;
  double pitch = 1.0;
  double cutoff = 0.0;
  int half = 0;  // taps on each side
  int mostHalf = 0;  // at the highest pitch
  std::vector<float> table;
  std::vector<float> input;  // interleaved, from stream frame `base`
  int64_t base = 0;
  int64_t count = 0;
  double time = 0.0;  // stream frame of the next output
  // Pitch changes still ahead of the output, in stream order.
  struct Change {
    double at = 0.0;
    double pitch = 1.0;
  };
  static constexpr int kChanges = 64;
  std::vector<Change> changes;
  int changeHead = 0;
  int changeCount = 0;
  // The output time one step on from `time`, through the changes it crosses.
  double step();
};

}  // namespace lentamo_kit
