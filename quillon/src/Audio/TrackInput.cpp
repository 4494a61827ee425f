#include "TrackInput.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "SentryManager.h"

namespace {
constexpr int kIoBufferSize = 4096;
}

int readMemoryPacket(void* opaque, uint8_t* buffer, int bufferSize) {
  auto* input = static_cast<MemoryInput*>(opaque);
  if (input->remaining <= 0 || bufferSize <= 0) return AVERROR_EOF;
  const int64_t count = std::min<int64_t>(input->remaining, bufferSize);
  std::memcpy(buffer, input->data, static_cast<size_t>(count));
  input->data += count;
  input->remaining -= count;
  return static_cast<int>(count);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto* input = static_cast<MemoryInput*>(opaque);
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return input->size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = (input->size - input->remaining) + offset;
      break;
    case SEEK_END:
      target = input->size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0 || target > input->size) return AVERROR(EINVAL);
  input->data = input->begin + target;
  input->remaining = input->size - target;
  return target;
}

TrackInput::~TrackInput() {
  avcodec_free_context(&decoder);
  if (opened) {
    avformat_close_input(&format);
  } else {
    avformat_free_context(format);
  }
  if (io) {
    // The demuxer may have replaced the buffer it was given.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

void TrackInput::open(const uint8_t* bytes, int64_t size) {
  const int64_t length = bytes ? std::max<int64_t>(size, 0) : 0;
  input = MemoryInput{bytes, length, bytes, length};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer) {
    io = avio_alloc_context(buffer, kIoBufferSize, 0, &input, readMemoryPacket, nullptr, seekMemory);
    if (!io) av_free(buffer);
  }
  format = avformat_alloc_context();
  if (!io || !format) throw std::runtime_error("Memory allocation error");
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // avformat_open_input frees the context itself when it fails.
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) != 0) {
    format = nullptr;
    throw std::runtime_error("Error opening the input");
  }
  opened = true;
  if (avformat_find_stream_info(format, nullptr) < 0) throw std::runtime_error("Error finding the stream info");
}

int TrackInput::audioStreamIndex() const {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

void TrackInput::openDecoder(int streamIndex) {
  stream = streamIndex >= 0 && static_cast<unsigned>(streamIndex) < format->nb_streams ? format->streams[streamIndex]
                                                                                      : nullptr;
  initDecoder(&decoder, format, stream);
}

const AVCodec* findAppropriateDecoder(AVFormatContext* format, AVStream* stream) {
  if (format->nb_streams == 0 || !stream) throw std::runtime_error("No streams found in the input");
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw std::runtime_error("Unsupported codec");
  return codec;
}

void initDecoder(AVCodecContext** codecContext, AVFormatContext* format, AVStream* stream) {
  const AVCodec* codec = findAppropriateDecoder(format, stream);
  *codecContext = avcodec_alloc_context3(codec);
  if (!*codecContext) throw std::runtime_error("Memory allocation error");
  if (avcodec_parameters_to_context(*codecContext, stream->codecpar) < 0 ||
      avcodec_open2(*codecContext, codec, nullptr) < 0) {
    avcodec_free_context(codecContext);
    throw std::runtime_error("Error opening the codec");
  }
}

const AVCodec* findPcmEncoder() {
  av_log_set_level(AV_LOG_VERBOSE);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
  if (!codec) {
    std::runtime_error error("Cannot find required codec");
    SentryManager::captureException(error, __FILE__, __LINE__);
    throw error;
  }
  return codec;
}
