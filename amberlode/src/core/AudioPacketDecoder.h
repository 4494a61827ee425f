#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioBase.h"
#include "AudioInformation.h"
#include "FrameResampling.h"

namespace amberlode {

class DecodePipeline;

// Decodes part of an input's audio stream to 32-bit float at
// targetSampleRate, one vector per channel (FFmpeg's default layout for the
// decoder's channel count). One object serves one extract call: either a
// pts range on the three-thread pipeline, or a run of frame-index entries
// on the calling thread alone, with the decoder and resampler first brought
// to where the whole-stream pass stood.
//
// The calling thread owns the object; the results may be read once the
// extract call has returned. Failures are thrown.
class AudioPacketDecoder : public AudioBase {
 public:
  using Channels = std::vector<std::vector<float>>;
  using Frames = std::vector<AudioInformation::Frame>;

  // threadCount is the decoder's (0 or less: one per hardware thread).
  AudioPacketDecoder(const std::string& path, int32_t targetSampleRate, int threadCount);
  AudioPacketDecoder(const std::vector<uint8_t>& bytes, int32_t targetSampleRate, int threadCount);

  // Decodes the audio packets from the first with pts >= startPts (seeking
  // near it unless it is 0) through the first with pts >= endPts, and the
  // resampler's tail.
  void extractPacketAudioData(int64_t startPts, int64_t endPts);

  // Decodes entries startFrameIdx .. startFrameIdx + frameCount - 1 of
  // frames, which must be the index of this input at targetSampleRate;
  // state is that index's getResamplerState(startFrameIdx). A run that
  // overhangs the end is cut at the end; one starting at or past the end
  // yields nothing. Throws std::invalid_argument for a negative start or a
  // count below 1 (see checkChunkRange). With seek false the run is decoded
  // from the start of the input, every frame before it priming, as the
  // whole-stream pass did: slow far into a file, but right whatever a
  // demuxer makes of a seek.
  void extractChunkAudioData(int32_t startFrameIdx, int32_t frameCount, const Frames& frames,
                             const AudioInformation::ResamplerState* state, bool seek = true);

  // Throws std::invalid_argument unless startFrameIdx >= 0 and frameCount >= 1.
  static void checkChunkRange(int64_t startFrameIdx, int64_t frameCount);

  // Frames decoded before a chunk so that the decoder has settled.
  static int getPrimingFrameCount(AVCodecID codecId);
  // Priming frames before entry startFrameIdx: the codec's count, or more
  // when the resampler needs warmUpSamples of input, at most startFrameIdx.
  int32_t computePrimingFrames(const Frames& frames, int32_t startFrameIdx) const;

  static constexpr int64_t warmUpSamples = 5120;

  int32_t getTargetSampleRate() const { return targetSampleRate; }
  int32_t getChannels() const { return channels; }
  int64_t getSamplesPerChannel() const { return samplesPerChannel; }
  const Channels& getOutput() const { return output; }
  // Moves channel c out, so a caller handing it elsewhere need not copy it.
  std::vector<float> takeChannel(int c) { return std::move(output[static_cast<size_t>(c)]); }
  // Decoded frames a chunk took as its own (0 when every frame seemed to
  // lie before or after it).
  int64_t getChunkFramesTaken() const { return chunkFramesTaken; }
  // pts of the first packet taken (range) or first frame emitted (chunk); -1: none.
  int64_t getActualStartPts() const { return actualStartPts; }
  // Largest pts of the packets taken (range) or of the last frame used (chunk); -1: none.
  int64_t getActualLastPts() const { return actualLastPts; }

 private:
  void initializeResampler();
  void resetResampler();
  int prepareExtract();
  void resampleFrames(DecodePipeline& pipeline);
  int64_t resampleFrame(const AVFrame* frame, Channels& set);
  int64_t flushResamplerToOutput(Channels& set);
  void warmUp(int64_t position, int32_t historySamples, const AudioInformation::ResamplerState* state);
  void convertDiscarded(const uint8_t* const* input, int32_t samples);

  std::unique_ptr<FrameResampler> resampler;
  int32_t targetSampleRate;
  int32_t sourceSampleRate = 0;
  int32_t channels = 0;
  int64_t samplesPerChannel = 0;
  Channels output;
  int64_t actualStartPts = -1;
  int64_t actualLastPts = -1;
  int64_t chunkFramesTaken = 0;
  std::mutex outputMutex;
  std::mutex ptsMutex;  // actualStartPts, actualLastPts while the pipeline reads
  std::vector<float> scratch;  // one conversion's interleaved output, reused
};

}  // namespace amberlode
