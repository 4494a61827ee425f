#include "AudioBase.h"
#include "Messages.h"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#if LIBAVFORMAT_VERSION_MAJOR < 59 || LIBAVCODEC_VERSION_MAJOR < 59
#error "Amberlode needs FFmpeg 5.1 or newer (libavformat 59, libavcodec 59) for AVChannelLayout"
#endif

namespace amberlode {

namespace {

constexpr int kIoBufferSize = 0x20000;

// The demuxer must not spend time probing durations of streams it is not
// asked about; every open uses the same single option.
AVDictionary* openOptions() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "analyzeduration", "0", 0);
  return options;
}

// The custom I/O context owns whichever buffer the demuxer last installed in
// it, which is not necessarily the one we allocated.
void freeIoContext(AVIOContext*& io) {
  if (io == nullptr) return;
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace

int bestAudioStream(AVFormatContext* formatContext) {
  return av_find_best_stream(formatContext, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
}

AudioBase::AudioBase(const std::string& path, int threadCount) {
  av_log_set_level(AV_LOG_QUIET);
  try {
    initializeFormatContext(path);
    initializeCodecContext(threadCount);
  } catch (...) {
    release();
    throw;
  }
}

AudioBase::AudioBase(const std::vector<uint8_t>& bytes, int threadCount) {
  av_log_set_level(AV_LOG_QUIET);
  try {
    initializeFormatContext(bytes);
    initializeCodecContext(threadCount);
  } catch (...) {
    release();
    throw;
  }
}

AudioBase::~AudioBase() { release(); }

void AudioBase::initializeFormatContext(const std::string& path) {
  formatContext = avformat_alloc_context();
  if (formatContext == nullptr) throw AudioContextException(messages::kNoFormatContext);

  // Going through the file protocol keeps a name such as "AC:DC - Track.mp3"
  // from being read as a URL with the protocol "AC".
  const std::string url = "file:" + path;
  AVDictionary* options = openOptions();
  const int opened = avformat_open_input(&formatContext, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened != 0) {
    formatContext = nullptr;  // the library frees a context it failed to open
    throw AudioContextException(messages::inputNotOpened(path));
  }
  if (avformat_find_stream_info(formatContext, nullptr) < 0) {
    throw AudioContextException(messages::kNoStreamInformation);
  }
}

void AudioBase::initializeFormatContext(const std::vector<uint8_t>& bytes) {
  auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (ioBuffer == nullptr) throw AudioContextException(messages::kNoIoBuffer);

  memoryReader = new MemoryReader{bytes.data(), bytes.data(), bytes.size(), bytes.size()};
  ioContext = avio_alloc_context(ioBuffer, kIoBufferSize, 0, memoryReader, &AudioBase::readPacket,
                                 nullptr, &AudioBase::seekPacket);
  if (ioContext == nullptr) {
    av_free(ioBuffer);
    throw AudioContextException(messages::kNoIoContext);
  }

  formatContext = avformat_alloc_context();
  if (formatContext == nullptr) throw AudioContextException(messages::kNoFormatContext);
  formatContext->pb = ioContext;
  formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVDictionary* options = openOptions();
  const int opened = avformat_open_input(&formatContext, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened != 0) {
    formatContext = nullptr;
    throw AudioContextException(messages::kInputNotOpened);
  }
  if (avformat_find_stream_info(formatContext, nullptr) < 0) {
    throw AudioContextException(messages::kNoStreamInformation);
  }
}

void AudioBase::initializeCodecContext(int threadCount) {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex < 0) throw AudioContextException(messages::kNoAudioStream);
  const AVCodecParameters* parameters = formatContext->streams[streamIndex]->codecpar;

  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) throw AudioContextException(messages::kNoDecoder);

  codecContext = avcodec_alloc_context3(decoder);
  if (codecContext == nullptr) throw AudioContextException(messages::kNoCodecContext);
  if (avcodec_parameters_to_context(codecContext, parameters) < 0) {
    throw AudioContextException(messages::kNoDecoderParameters);
  }
  if (threadCount <= 0) threadCount = static_cast<int>(std::thread::hardware_concurrency());
  codecContext->thread_count = threadCount;
  if (avcodec_open2(codecContext, decoder, nullptr) < 0) {
    throw AudioContextException(messages::kDecoderNotOpened);
  }
}

void AudioBase::stampFramesInStreamTime() {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex >= 0) codecContext->pkt_timebase = formatContext->streams[streamIndex]->time_base;
}

// The format context is closed before the I/O context it reads through is
// freed, so no demuxer ever sees a dangling pb.
void AudioBase::release() {
  avcodec_free_context(&codecContext);
  if (formatContext != nullptr) avformat_close_input(&formatContext);
  freeIoContext(ioContext);
  delete memoryReader;
  memoryReader = nullptr;
}

int AudioBase::readPacket(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  if (size <= 0) return AVERROR_EOF;
  const uint64_t n = std::min<uint64_t>(reader->remaining, static_cast<uint64_t>(size));
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buffer, reader->current, n);
  reader->current += n;
  reader->remaining -= n;
  return static_cast<int>(n);
}

int64_t AudioBase::seekPacket(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const auto total = static_cast<int64_t>(reader->total);
  int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = offset + (reader->current - reader->start);
      break;
    case SEEK_END:
      target = offset + total;
      break;
    case AVSEEK_SIZE:
      return total;
    default:
      return -1;
  }
  if (target < 0 || target > total) return -1;
  reader->current = reader->start + target;
  reader->remaining = static_cast<uint64_t>(total - target);
  return 0;
}

}  // namespace amberlode
