/*
 * Builds the input half of a decode in a fixed order: open probes the bytes and sets format,
 * audioStreamIndex picks a stream from it, and openDecoder opens the codec for that stream. The
 * last two dereference format, so open must have succeeded first. FFmpeg failures come out as
 * std::runtime_error; reporting them is left to the callers, except in findPcmEncoder, which
 * reports its own.
 */
#include "TrackInput.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <stdexcept>

#include "SentryManager.h"

namespace {
constexpr int kIoBufferSize = 4096;
}

// The codec context goes first; the memory input then closes the demuxer
// before the I/O context it reads through.
TrackInput::~TrackInput() { avcodec_free_context(&decoder); }

void TrackInput::open(const uint8_t* bytes, int64_t size) {
  // A negative size becomes 0 here; cast straight to size_t, -1 would turn into a huge length.
  input = std::make_unique<mixloom::ffmpeg::CustomInput>(bytes, static_cast<size_t>(std::max<int64_t>(size, 0)));
  switch (input->open(kIoBufferSize)) {
    case mixloom::ffmpeg::OpenResult::opened:
      break;
    case mixloom::ffmpeg::OpenResult::notOpened:
      throw std::runtime_error("Error opening the input");
    default:
      throw std::runtime_error("Memory allocation error");
  }
  format = input->format();
  if (avformat_find_stream_info(format, nullptr) < 0) throw std::runtime_error("Error finding the stream info");
}

int TrackInput::audioStreamIndex() const {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

void TrackInput::openDecoder(int streamIndex) {
  // An index outside the container gives a null stream, which findAppropriateDecoder turns into an
  // exception.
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
  // The stream's parameters must be in the context before avcodec_open2, as the decoder sets
  // itself up from them.
  if (avcodec_parameters_to_context(*codecContext, stream->codecpar) < 0 ||
      avcodec_open2(*codecContext, codec, nullptr) < 0) {
    // This also sets the caller's pointer to null, so the TrackInput destructor does not free the
    // context a second time.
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
