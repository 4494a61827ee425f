#pragma once
// Opening downloaded track bytes held in memory with FFmpeg: the shared
// memory input reads them in place and lets the demuxer seek (containers
// that keep their index after the audio, as MP4 files often do, cannot be
// read strictly forward), the container is probed from the bytes, and a
// decoder is opened for one stream. Shared by the decoder and the WAV
// converter.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>
#include <string>

#include "CustomInput.h"

// Owns every FFmpeg object of one opened input; the destructor frees them,
// so a failure anywhere leaves nothing behind.
class TrackInput {
 public:
  TrackInput() = default;
  ~TrackInput();
  TrackInput(const TrackInput&) = delete;
  TrackInput& operator=(const TrackInput&) = delete;

  // Probes the container and reads the stream information; throws
  // std::runtime_error with the failure's text. `size` bytes are read, never more.
  void open(const uint8_t* bytes, int64_t size);
  // The index of the first audio stream, or -1.
  int audioStreamIndex() const;
  // Opens the decoder of the stream; throws on failure.
  void openDecoder(int streamIndex);

  // format belongs to the memory input and is null until it opened.
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVStream* stream = nullptr;

 private:
  std::unique_ptr<mixloom::ffmpeg::CustomInput> input;
};

const AVCodec* findAppropriateDecoder(AVFormatContext* format, AVStream* stream);
void initDecoder(AVCodecContext** codecContext, AVFormatContext* format, AVStream* stream);

// Sets FFmpeg's log level for the process and returns its 16-bit PCM
// encoder; throws "Cannot find required codec" when FFmpeg has none.
const AVCodec* findPcmEncoder();
