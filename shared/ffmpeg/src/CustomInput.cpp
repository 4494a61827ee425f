#include "CustomInput.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace mixloom::ffmpeg {

namespace {

constexpr int64_t kRefused = -1;

// The absolute target of a move, or kRefused. A size below 0 is unknown:
// nothing can be measured from the end, and no upper bound is checked.
int64_t seekTarget(int64_t position, int64_t size, int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = position;
      break;
    case SEEK_END:
      if (size < 0) return kRefused;
      base = size;
      break;
    default:
      return kRefused;
  }
  // base is never negative, so only a large positive offset can overflow.
  if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) return kRefused;
  const int64_t target = base + offset;
  if (target < 0 || (size >= 0 && target > size)) return kRefused;
  return target;
}

bool isSizeQuery(int whence) { return (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE; }

}  // namespace

int readMemory(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  if (size <= 0) return AVERROR_EOF;
  const uint64_t count = std::min<uint64_t>(reader->remaining, static_cast<uint64_t>(size));
  if (count == 0) return AVERROR_EOF;
  std::memcpy(buffer, reader->current, count);
  reader->current += count;
  reader->remaining -= count;
  return static_cast<int>(count);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const auto total = static_cast<int64_t>(reader->total);
  if (isSizeQuery(whence)) return total;
  const int64_t target = seekTarget(reader->current - reader->start, total, offset, whence);
  if (target == kRefused) return AVERROR(EINVAL);
  reader->current = reader->start + target;
  reader->remaining = static_cast<uint64_t>(total - target);
  return target;
}

int readStream(void* opaque, uint8_t* buffer, int size) {
  auto* stream = static_cast<ByteStream*>(opaque);
  if (size <= 0) return AVERROR_EOF;
  const int read = stream->read(buffer, size);
  return read > 0 ? read : AVERROR_EOF;
}

int64_t seekStream(void* opaque, int64_t offset, int whence) {
  auto* stream = static_cast<ByteStream*>(opaque);
  const int64_t size = stream->size();
  if (isSizeQuery(whence)) return size >= 0 ? size : AVERROR(ENOSYS);
  const int64_t target = seekTarget(stream->position(), size, offset, whence);
  if (target == kRefused || !stream->setPosition(target)) return AVERROR(EINVAL);
  return stream->position();
}

CustomInput::CustomInput(const uint8_t* data, size_t size) {
  const uint64_t length = data != nullptr ? size : 0;
  memory = MemoryReader{data, data, length, length};
}

CustomInput::CustomInput(std::vector<uint8_t> bytes) : ownedBytes(std::move(bytes)) {
  memory = MemoryReader{ownedBytes.data(), ownedBytes.data(), ownedBytes.size(), ownedBytes.size()};
}

CustomInput::CustomInput(ByteStream& source) : stream(&source) {}

CustomInput::~CustomInput() { release(); }

OpenResult CustomInput::open(int ioBufferSize, int formatFlags, AVDictionary** options,
                              const AVInputFormat* container) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(ioBufferSize)));
  if (buffer == nullptr) return OpenResult::noIoBuffer;
  ioContext = stream != nullptr
                  ? avio_alloc_context(buffer, ioBufferSize, 0, stream, readStream, nullptr, seekStream)
                  : avio_alloc_context(buffer, ioBufferSize, 0, &memory, readMemory, nullptr, seekMemory);
  if (ioContext == nullptr) {
    av_free(buffer);
    return OpenResult::noIoContext;
  }
  formatContext = avformat_alloc_context();
  if (formatContext == nullptr) {
    release();
    return OpenResult::noFormatContext;
  }
  formatContext->pb = ioContext;
  formatContext->flags |= AVFMT_FLAG_CUSTOM_IO | formatFlags;
  // A failed open frees the format context and nulls our pointer; the I/O
  // context stays ours because it is custom.
  if (avformat_open_input(&formatContext, nullptr, container, options) != 0) {
    release();
    return OpenResult::notOpened;
  }
  return OpenResult::opened;
}

// The demuxer is closed before the I/O context it reads through is freed,
// so no demuxer ever sees a dangling pb. The demuxer may have replaced the
// buffer it was given: the one freed is whichever the context holds now.
void CustomInput::release() {
  avformat_close_input(&formatContext);
  if (ioContext != nullptr) av_freep(&ioContext->buffer);
  avio_context_free(&ioContext);
}

}  // namespace mixloom::ffmpeg
