#pragma once
// Turns the bytes of one downloaded track held in memory into a complete
// 16-bit PCM WAV image at the track's own rate and channel layout. Takes no
// lock: conversions run in parallel.

#include <cstdint>

struct AVCodec;

class AudioConverter {
 public:
  explicit AudioConverter(long long trackId);
  // Stores the image (free it with av_free) and its length and returns 0;
  // throws std::runtime_error and leaves both untouched on failure.
  int encodeToWav(const uint8_t* bytes, int32_t size, uint8_t** outBuffer, int32_t* outSize);

 private:
  const AVCodec* encoder;
  long long trackId;
};
