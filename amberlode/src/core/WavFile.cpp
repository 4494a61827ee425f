/*
 * Lays out a stereo 16-bit PCM WAV in a buffer the caller owns: the size function tells how much
 * to allocate, the fit check must pass before writing, and the writer then fills the header and
 * interleaves the samples.
 */
#include "WavFile.h"

#include <cstring>
#include <limits>

namespace amberlode {

namespace {

constexpr uint64_t kHeaderSize = 44;
constexpr uint64_t kBytesPerFrame = 4;  // two 16-bit samples

// Shifting out the lowest byte first gives the little-endian order RIFF needs on any host, with no
// alignment demand on the pointer.
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint64_t stereoWavSize(int64_t framesPerChannel) {
  return kHeaderSize + kBytesPerFrame * static_cast<uint64_t>(framesPerChannel);
}

// The sign test must come first: -1 frames would wrap to a size of 40 and pass. The largest count
// accepted is 1073741814, giving a RIFF field of 4294967292.
bool fitsWavSizeFields(int64_t framesPerChannel) {
  // The RIFF field holds the file size less 8, the largest of the two.
  return framesPerChannel >= 0 && stereoWavSize(framesPerChannel) - 8 <= std::numeric_limits<uint32_t>::max();
}

void writeStereoWav(const AmberlodeWav& decoded, uint8_t* out) {
  const int64_t frames = decoded.getSamplesPerChannel();
  const uint64_t dataSize = kBytesPerFrame * static_cast<uint64_t>(frames);
  const auto rate = static_cast<uint32_t>(decoded.getOutputSampleRate());

  std::memcpy(out, "RIFF", 4);
  // 36 is the 44-byte header less the 8 bytes of the RIFF tag and this field.
  put32(out + 4, static_cast<uint32_t>(dataSize + 36));
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  put32(out + 16, 16);
  put16(out + 20, 1);  // PCM
  put16(out + 22, 2);
  put32(out + 24, rate);
  put32(out + 28, rate * 4);
  put16(out + 32, 4);
  put16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, static_cast<uint32_t>(dataSize));

  const auto& channels = decoded.getChannelData();
  if (channels.empty()) return;
  const auto& left = channels[0];
  const auto& right = channels.size() > 1 ? channels[1] : channels[0];
  uint8_t* sample = out + kHeaderSize;
  for (int64_t i = 0; i < frames; ++i, sample += kBytesPerFrame) {
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
    put16(sample, static_cast<uint16_t>(left[static_cast<size_t>(i)]));
    put16(sample + 2, static_cast<uint16_t>(right[static_cast<size_t>(i)]));
  }
}

}  // namespace amberlode
