#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AudioBase.h"

namespace amberlode {

// Length and codec facts of an input's audio stream, read from the container
// alone: no packet is read, nothing is decoded.
class AudioDuration : public AudioBase {
 public:
  struct CodecInfo {
    std::string codecName;
    uint64_t codecId = 0;
    int32_t sampleRate = 0;  // Hz, as the container states it
    int32_t channels = 0;
    int64_t bitRate = 0;     // bits per second
    int32_t frameSize = 0;   // samples per frame
    uint64_t channelLayout = 0;  // speaker mask; 0 unless the order is native
    int32_t sampleFormat = 0;    // AVSampleFormat; "none" reads as planar float
    std::vector<uint8_t> extraData;
    int32_t timeBaseDen = 0;
    int32_t timeBaseNum = 0;
    int32_t streamIndex = -1;
  };

  explicit AudioDuration(const std::string& path);
  explicit AudioDuration(const std::vector<uint8_t>& bytes);

  CodecInfo getCodec() const { return codecInfo; }
  // Seconds.
  double getDuration() const { return duration; }
  // Stream time-base units, or microseconds where only the container states
  // the length (the time base in CodecInfo is the stream's either way).
  int64_t getTotalPts() const { return totalPts; }
  // Whether getTotalPts() is in microseconds (only the container stated the length).
  bool isTotalPtsInMicroseconds() const { return totalPtsInMicroseconds; }

 private:
  void extractAudioInfo();

  CodecInfo codecInfo;
  double duration = 0.0;
  int64_t totalPts = 0;
  bool totalPtsInMicroseconds = false;
};

// Fills the codec facts of stream streamIndex the way getAudioDuration
// reports them; the frame index reports the same facts.
AudioDuration::CodecInfo readCodecInfo(const AVStream* stream, int streamIndex);

}  // namespace amberlode
