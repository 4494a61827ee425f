#pragma once
// Lentamo's own stretch kit: stereo-coherent WSOLA for the time ratio and a
// band-limited resampler for the pitch. Every buffer is made by
// CreateInstance; nothing allocates afterwards. Deterministic: the same input
// and ratios give the same output, sample for sample.
#include <cstdint>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace lentamo_kit {

enum StretchKitVersion_t { kStretchKitQuality = 0, kStretchKitEfficient = 1 };

class StretchKit {
 public:
  // 0 on success with instance set; any other status leaves it empty.
  static int CreateInstance(StretchKit*& instance, int channels, float sampleRate, StretchKitVersion_t version,
                            double reserved);
  static void DestroyInstance(StretchKit* instance);

  // Output frames at the start that hold no input (the fade-in of the first window).
  int GetNumOfInitialUnusedFrames() const;
  // The most frames GetProcessedData or PreFillData ever writes per channel.
  int GetMaxFramesNeeded() const;
  // Frames of pre-roll wanted before the first block.
  int GetPreFramesNeeded() const;
  // Feeds pre-roll at the ratios in force; writes at most GetMaxFramesNeeded
  // frames of what it produced and returns how many.
  int PreFillData(const float* const* input, int frames, float* const* output);
  // Ratios are kept within [0.25, 4]; the pitch actually used is written back.
  int SetStretchPitchQFactor(float stretch, float& pitch, bool reserved);
  // One input block of at most kBlock frames; 0 on success.
  int ProcessData(const float* const* input, int frames);
  int GetNumOfProcessCalls() const;
  // One processing step; 0 on success.
  int ProcessData();
  // At most GetMaxFramesNeeded frames per channel; the rest waits.
  int GetProcessedData(float* const* output);

  static constexpr int kBlock = 512;

 private:
  StretchKit() = default;
  ~StretchKit();
  bool hopReady() const;
  int64_t bestOffset(int64_t position) const;
  void compactInput();

  int channels = 2;
  double rate = 44100;
  int window = 1024;
  int hop = 512;
  int search = 256;
  int step = 2;
  double stretch = 1.0;
  double pitch = 1.0;

  // Input since inputBase, per channel, and the mid signal used for the search.
  std::vector<float> input[2];
  std::vector<float> mid;
  int64_t inputBase = 0;
  int64_t inputCount = 0;
  double analysis = 0.0;
  int64_t previous = -1;

  std::vector<float> hann;
  std::vector<float> overlap[2];
  std::vector<float> hopInterleaved;
  std::vector<float> pending;  // interleaved resampled output
  int64_t pendingFrames = 0;
  int64_t pendingCapacity = 0;
  SRC_STATE* resampler = nullptr;
};

}  // namespace lentamo_kit
