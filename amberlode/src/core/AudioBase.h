#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "AudioContextException.h"
#include "CustomInput.h"

namespace amberlode {

// Reader state behind the custom I/O context of byte input. It points into
// the caller's vector, which must outlive the AudioBase that reads it.
using MemoryReader = mixloom::ffmpeg::MemoryReader;

// An opened media input: the container, its best audio stream and an opened
// decoder for it. Fully open once the constructor returns; closed only by
// destruction. Construction throws AudioContextException on any failure and
// leaves nothing allocated.
//
// Not thread-safe: a subclass may hand the format context to one reader
// thread and the codec context to one decoder thread, never more.
class AudioBase {
 public:
  // threadCount <= 0 lets the decoder use every hardware thread.
  AudioBase(const std::string& path, int threadCount);
  // bytes must stay alive and unchanged for the lifetime of this object.
  AudioBase(const std::vector<uint8_t>& bytes, int threadCount);
  // The same input opened once more in the container like found, its
  // streams analysed on their first packet only (a WAV's full analysis
  // reads its first seconds: a third of what decoding a segment of a
  // 5-minute file costs).
  // Throws AudioContextException when the best audio stream is not the one
  // like found, with like's codec, rate, channel count and sample format.
  // Input: a path (std::string) or bytes (std::vector<uint8_t>), as above.
  template <class Input>
  AudioBase(const Input& input, int threadCount, const AudioBase& like);
  virtual ~AudioBase();

  AudioBase(const AudioBase&) = delete;
  AudioBase& operator=(const AudioBase&) = delete;

  // The reads and moves of byte input over a MemoryReader (opaque). A seek
  // answers 0 for a move, the size for AVSEEK_SIZE and -1 for a refusal.
  static int readPacket(void* opaque, uint8_t* buffer, int size);
  static int64_t seekPacket(void* opaque, int64_t offset, int whence);

 protected:
  AVFormatContext* formatContext = nullptr;
  AVCodecContext* codecContext = nullptr;

  // Makes decoded frames carry the time of their first kept sample, as
  // ffprobe reports it: the decoder then moves the pts of a frame whose
  // leading samples it drops (encoder delay) past them.
  void stampFramesInStreamTime();

  // Closes the decoder, the demuxer and the file (or the byte reader) once
  // a subclass has what it needs from them; the contexts are null after.
  void closeInput() { release(); }

 private:
  // Byte input only: owns the reader, the I/O context and the format
  // context, which formatContext then only points to.
  std::unique_ptr<mixloom::ffmpeg::CustomInput> memoryInput;

  // like: the input as an earlier open found it (null: probe it and
  // analyse it fully).
  void initializeFormatContext(const std::string& path, const AVFormatContext* like = nullptr);
  void initializeFormatContext(const std::vector<uint8_t>& bytes, const AVFormatContext* like = nullptr);
  void initializeCodecContext(int threadCount);
  void checkFoundAs(const AudioBase& like) const;
  void release();
};

// Decoder threads of the paths that decode a whole stream (whole-file
// decoding, WAV, hash, frame index, chunks). Frame threading (FLAC, ALAC,
// WavPack) keeps other frames of a damaged stream than one thread does,
// and fewer: with one thread everywhere the index, the chunks and the
// whole decode agree, and every frame the decoder can give is kept.
constexpr int kStreamDecoderThreads = 1;

// The audio stream AudioBase decodes: the same one on every call.
int bestAudioStream(AVFormatContext* formatContext);

}  // namespace amberlode
