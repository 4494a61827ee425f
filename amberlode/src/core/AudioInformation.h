#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AudioBase.h"
#include "AudioDuration.h"
#include "FrameResampling.h"

namespace amberlode {

class DecodePipeline;

// The frame index of an input's audio stream: one entry per decoded frame,
// with the packet that released it, its pts and its sample counts at the
// source rate and once resampled to targetSampleRate. Where the rates
// differ it also keeps, at sparse checkpoint frames, the resampler input
// history a chunk decoder needs to stand where the whole-stream pass stood.
//
// Built completely in the constructor (one pass on the three-thread
// pipeline) and never changed afterwards: a finished object may be read by
// any number of threads at once. Every failure is thrown from the
// constructor.
class AudioInformation : public AudioBase {
 public:
  struct Frame {
    int32_t index = 0;       // position in frames(), from 0
    int64_t byteOffset = 0;  // position of the releasing packet in the input; -1 when unknown
    int32_t byteLength = 0;  // size of that packet in bytes
    int32_t samples = 0;     // per channel at targetSampleRate; the last entry also holds the tail
    int32_t actualSamples = 0;  // per channel of the decoded frame, at the source rate
    int64_t pts = AV_NOPTS_VALUE;  // stream time base; AV_NOPTS_VALUE when the frame has none
    bool seekable = false;         // the frame has a pts
    // The stream changed its layout, format or rate here: the whole pass
    // set its resampler up afresh for this frame.
    bool startsSegment = false;
  };

  // The resampler's input history just before a frame.
  struct ResamplerState {
    // One byte vector per channel, in the decoder's sample format (one
    // channel per vector even for an interleaved format), at most
    // historyCapacity samples each.
    std::vector<std::vector<uint8_t>> history;
    int32_t historySamples = 0;       // samples in history[0]
    int64_t inputSamplePosition = 0;  // decoded source-rate samples per channel before the frame
  };

  static constexpr int32_t historyCapacity = 64;
  // Output samples between two checkpoints (a plain count, whatever the rate).
  static constexpr int64_t checkpointInterval = 441000;

  // targetSampleRate in Hz; 0 or less fails in the resampler set-up.
  AudioInformation(const std::string& path, int32_t targetSampleRate);
  AudioInformation(const std::vector<uint8_t>& bytes, int32_t targetSampleRate);

  // The state saved for frame i, else that of the nearest earlier
  // checkpoint; null when none lies at or below i.
  const ResamplerState* getResamplerState(int32_t frameIndex) const;

  const std::vector<Frame>& getFrames() const { return frames; }
  // Output samples per channel of entries start .. start + count - 1 (those
  // that exist).
  int64_t samplesIn(int64_t start, int64_t count) const;
  const AudioDuration::CodecInfo& getCodecInfo() const { return codecInfo; }
  bool isStatefulCodec() const { return statefulCodec; }
  double getDuration() const { return duration; }  // seconds at targetSampleRate
  int64_t getTotalSamples() const { return totalSamples; }
  int32_t getChannels() const { return channels; }
  int32_t getTargetSampleRate() const { return targetSampleRate; }
  // Frame indexes that hold a saved state, in ascending order.
  std::vector<int32_t> getCheckpoints() const;

 private:
  void initializeResampler();
  void extractAudioFrames();
  void resampleFrames(DecodePipeline& pipeline, int sourceRate, AVSampleFormat format);

  std::unique_ptr<FrameResampler> resampler;
  int32_t targetSampleRate;
  int32_t channels = 0;
  AudioDuration::CodecInfo codecInfo;
  bool statefulCodec = true;
  double duration = 0.0;
  int64_t totalSamples = 0;
  std::vector<Frame> frames;
  std::unordered_map<int32_t, ResamplerState> resamplerStates;
};

// Whether a codec's decoder output after a seek needs no saved state: PCM
// and the codecs whose frames stand alone once primed.
bool isStatelessCodec(AVCodecID id);

}  // namespace amberlode
