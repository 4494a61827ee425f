#pragma once
// A container that FFmpeg's demuxers read from memory or from a stream of
// the caller's instead of a file or URL. One CustomInput owns everything of
// that custom I/O: the I/O context, the buffer the demuxer currently reads
// through and the format context opened over it. The callers keep their own
// error texts: open() only says which step failed.
//
// Plain C++ on libavformat and libavutil. One object is used by one thread
// at a time; separate objects are independent.

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mixloom::ffmpeg {

// Read state over bytes in memory: a window into bytes someone else keeps.
struct MemoryReader {
  const uint8_t* start = nullptr;    // first byte
  const uint8_t* current = nullptr;  // next byte to hand to the demuxer
  uint64_t remaining = 0;            // bytes from current to the end
  uint64_t total = 0;                // bytes from start to the end
};

// A source of bytes that lives elsewhere (a file stream of an application
// framework, say). Positions are the stream's own, absolute.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Copies up to size bytes; the count copied, 0 or less at the end.
  virtual int read(uint8_t* buffer, int size) = 0;
  virtual int64_t position() = 0;
  // False when the stream cannot go there.
  virtual bool setPosition(int64_t position) = 0;
  // Negative when the stream does not know its length.
  virtual int64_t size() = 0;
};

// The I/O callbacks, opaque being a MemoryReader or a ByteStream. Reads
// give the count copied, AVERROR_EOF once nothing is left. Seeks take
// SEEK_SET, SEEK_CUR and SEEK_END (AVSEEK_FORCE is ignored) and give the new
// position; AVSEEK_SIZE gives the size without moving. A target before 0 or
// past the end (the end itself is allowed), an unknown whence, or SEEK_END
// and AVSEEK_SIZE on a stream of unknown length are refused with a negative
// code, and the position stays where it was.
int readMemory(void* opaque, uint8_t* buffer, int size);
int64_t seekMemory(void* opaque, int64_t offset, int whence);
int readStream(void* opaque, uint8_t* buffer, int size);
int64_t seekStream(void* opaque, int64_t offset, int whence);

// What open() achieved: opened, or the step that failed.
enum class OpenResult { opened, noIoBuffer, noIoContext, noFormatContext, notOpened };

class CustomInput {
 public:
  // Reads the caller's bytes in place; they must stay alive and unchanged
  // as long as this object exists. data may be null when size is 0.
  CustomInput(const uint8_t* data, size_t size);
  // Reads bytes it keeps itself.
  explicit CustomInput(std::vector<uint8_t> bytes);
  // Reads through the caller's stream, which must outlive this object.
  explicit CustomInput(ByteStream& stream);
  ~CustomInput();

  // FFmpeg holds the address of the reader state.
  CustomInput(const CustomInput&) = delete;
  CustomInput& operator=(const CustomInput&) = delete;

  // Allocates the I/O context with a buffer of ioBufferSize bytes and opens
  // the container probed from the bytes (or as container, when given), with
  // formatFlags added to the format context's flags (custom I/O is always
  // set) and the options as avformat_open_input takes them (may be null;
  // they stay the caller's). Call once. On failure nothing stays allocated
  // and format() is null.
  OpenResult open(int ioBufferSize, int formatFlags = 0, AVDictionary** options = nullptr,
                  const AVInputFormat* container = nullptr);

  // The opened container, null before a successful open. Owned here: the
  // caller neither closes nor frees it.
  AVFormatContext* format() const { return formatContext; }

 private:
  std::vector<uint8_t> ownedBytes;
  MemoryReader memory;
  ByteStream* stream = nullptr;
  AVIOContext* ioContext = nullptr;
  AVFormatContext* formatContext = nullptr;

  void release();
};

}  // namespace mixloom::ffmpeg
