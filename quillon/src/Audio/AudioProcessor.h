#pragma once
// Decodes the bytes of one downloaded track held in memory: the audio facts
// with an index of the compressed frames, and float samples of a range.
// One decode runs at a time in the whole process.

#include <cstdint>
#include <vector>

struct AVCodec;

struct FrameInfo {
  int32_t frameIx;
  int32_t byteOffset;
  int32_t byteLength;
  int32_t samples;
};

struct TrackAudioInfo {
  std::vector<FrameInfo> frames;
  int64_t totalSamples = 0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int64_t bitRate = 0;
};

class AudioProcessor {
 public:
  // The index stops after this many packets, whatever their stream.
  static constexpr int kMaxPackets = 100000;

  explicit AudioProcessor(long long trackId);
  TrackAudioInfo getAudioInformation(const uint8_t* bytes, int32_t size);
  std::vector<std::vector<float>> getSamples(const uint8_t* bytes, int32_t size, int32_t start, int32_t length);

 private:
  const AVCodec* encoder;
  long long trackId;
};
