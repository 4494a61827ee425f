#pragma once
// Opening downloaded track bytes held in memory with FFmpeg: read and seek
// callbacks over the buffer (containers that keep their index after the
// audio, as MP4 files often do, cannot be read strictly forward), the container probed from the bytes, and a
// decoder for one stream. Shared by the decoder and the WAV converter.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

struct MemoryInput {
  const uint8_t* data;
  int64_t remaining;
  const uint8_t* begin;
  int64_t size;
};

// FFmpeg's read and seek callbacks over a MemoryInput.
int readMemoryPacket(void* opaque, uint8_t* buffer, int bufferSize);
int64_t seekMemory(void* opaque, int64_t offset, int whence);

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

  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVStream* stream = nullptr;

 private:
  MemoryInput input{nullptr, 0, nullptr, 0};
  AVIOContext* io = nullptr;
  bool opened = false;
};

const AVCodec* findAppropriateDecoder(AVFormatContext* format, AVStream* stream);
void initDecoder(AVCodecContext** codecContext, AVFormatContext* format, AVStream* stream);

// Sets FFmpeg's log level for the process and returns its 16-bit PCM
// encoder; throws "Cannot find required codec" when FFmpeg has none.
const AVCodec* findPcmEncoder();
