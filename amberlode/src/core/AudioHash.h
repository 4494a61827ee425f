#pragma once

#include <memory>
#include <string>

#include "AudioBase.h"
#include "FrameResampling.h"

struct AVHashContext;

namespace amberlode {

// SHA-256 of a file's decoded audio: interleaved 32-bit float samples in the
// machine's byte order, in FFmpeg's default channel layout for the channel
// count, at the target rate. Tags and container details do not enter it.
// Streams the file on the constructing thread; the audio is never held whole.
class AudioHash : public AudioBase {
 public:
  // targetSampleRate in Hz. Throws AudioContextException or
  // std::runtime_error on failure.
  AudioHash(const std::string& path, int targetSampleRate);
  ~AudioHash() override;

  // 64 lowercase hexadecimal characters.
  const std::string& getHash() const { return digest; }

 private:
  void computeHash();
  void hashFrame(const AVFrame* frame, bool withDelay);
  void hashConverted(int64_t converted);

  std::unique_ptr<FrameResampler> resampler;
  AVHashContext* hashContext = nullptr;
  int targetSampleRate;
  int channels = 0;
  std::string digest;
  std::vector<float> buffer;  // one conversion's output, reused
};

}  // namespace amberlode
