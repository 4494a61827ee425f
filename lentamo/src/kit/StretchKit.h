#pragma once
// Lentamo's own stretch kit: stereo-coherent WSOLA for the time ratio and a
// band-limited resampler for the pitch. Every buffer is made by
// CreateInstance; nothing allocates afterwards. Deterministic: the same input
// and ratios give the same output, sample for sample.
//
// Timing: output frame j carries input frame j at ratio 1; at other ratios an
// input frame x comes out at x * stretch, counted from where the ratios were
// set (after a pre-fill: from the frame after the pre-roll). Onsets (a jump
// in short-time energy) are placed exactly there rather than wherever the
// overlap search would put them, and no earlier window may carry them, so a
// beat is neither dropped when time is compressed nor doubled ahead of itself
// when it is stretched.
#include <cstdint>
#include <vector>

#include "PitchResampler.h"

namespace lentamo_kit {

enum StretchKitVersion_t { kStretchKitQuality = 0, kStretchKitEfficient = 1 };

class StretchKit {
 public:
  // 0 on success with instance set; any other status leaves it empty.
  static int CreateInstance(StretchKit*& instance, int channels, float sampleRate, StretchKitVersion_t version,
                            double reserved);
  static void DestroyInstance(StretchKit* instance);

  // Output frames at the start that hold no input: the kit's lead of silence,
  // long enough that a pre-fill of GetPreFramesNeeded frames comes back whole.
  int GetNumOfInitialUnusedFrames() const;
  // The most frames GetProcessedData or PreFillData ever writes per channel.
  int GetMaxFramesNeeded() const;
  // Frames of pre-roll wanted before the first block.
  int GetPreFramesNeeded() const;
  // Feeds pre-roll at the ratios in force and writes `frames` output frames
  // (fewer only if the kit could not make them); returns how many. Ratios set
  // next take effect from the frame after the pre-roll.
  int PreFillData(const float* const* input, int frames, float* const* output);
  // Ratios are kept within [0.25, 4]; the pitch actually used is written
  // back. They apply from the next input frame handed in (right after a
  // pre-fill: from the frame after the pre-roll), not from the frames the
  // kit still holds.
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
  int64_t inputEnd() const { return inputBase + inputCount; }
  bool stepReady(double analysisAt, int64_t previousAt) const;
  int64_t bestOffset(int64_t position) const;
  int64_t chooseSegment(int64_t position, int& lockIndex);
  void weighSegment(int64_t chosen, int lockIndex);
  int appendInput(const float* const* data, int frames);
  void detectOnsets();
  void anchorAfterPreFill();
  void applyRatios(double newStretch, double newPitch);
  // The analysis centre one hop of output on from `centre`, through the
  // changes due on the way; `due` counts them, `s` and `p` end at their ratios.
  double advanceCentre(double centre, double& s, double& p, int& due) const;
  int resampleHop();
  int takeOutput(float* const* output, int64_t limit);
  void compactInput();

  int channels = 2;
  double rate = 44100;
  int window = 1024;
  int hop = 512;
  int search = 256;
  int reach = 768;  // how far an onset may pull a segment from its analysis position
  int step = 4;     // coarse search grid
  double stretch = 1.0;
  double pitch = 1.0;

  // Input since inputBase, per channel, and the mid signal used for the search.
  std::vector<float> input[2];
  std::vector<float> mid;
  int64_t inputBase = 0;
  int64_t inputCount = 0;
  double analysis = 0.0;   // input frame where the next segment would start at the ratios
  int64_t synthesis = 0;   // output frame (before the resampler) where it lands
  int64_t previous = -1;   // input frame where the last segment started
  bool continueLocked = false;
  bool preFilled = false;  // ratios set next re-anchor at anchorInput
  int64_t anchorInput = 0;

  // Onset detection on the mid signal, in short sub-blocks.
  int64_t detected = 0;  // next input frame the detector looks at
  std::vector<double> energyHistory;  // per sub-block: plain energy, energy of the first difference
  int energyAt = 0;
  float lastMid = 0.0f;
  int64_t lastOnset = -(1 << 30);
  // Ratios set but not yet reached by the analysis, with the input frame
  // they apply from.
  struct RatioChange {
    int64_t at = 0;
    double stretch = 1.0;
    double pitch = 1.0;
  };
  std::vector<RatioChange> changes;
  int changeHead = 0;
  int changeCount = 0;
  std::vector<int64_t> onsets;  // ring of pending onset frames
  int onsetHead = 0;
  int onsetCount = 0;

  std::vector<float> hann;
  std::vector<float> weights;
  std::vector<float> fadeOut;
  std::vector<float> overlap[2];
  std::vector<float> hopInterleaved;
  std::vector<float> pending;  // interleaved output
  std::vector<float> scratch;  // the last hop that passed the resampler by
  int64_t pendingFrames = 0;
  int64_t pendingCapacity = 0;
  PitchResampler resampler;
  bool resampling = false;  // off until the pitch first leaves 1: the hops pass through as they are
};

}  // namespace lentamo_kit
