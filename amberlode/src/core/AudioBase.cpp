/*
 * Opens an audio input with FFmpeg, from a path or from bytes in memory, and prepares a decoder
 * for its best audio stream. Each constructor first sets up the format context and then the codec
 * context, which depends on it; a failure in either releases what exists and throws. The
 * constructor taking another AudioBase reopens an input already analysed, with less probing, and
 * then checks that it found the same stream. release is shared by the destructor and the failure
 * paths.
 */
#include "AudioBase.h"
#include "Messages.h"

#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#if LIBAVFORMAT_VERSION_MAJOR < 59 || LIBAVCODEC_VERSION_MAJOR < 59
#error "Amberlode needs FFmpeg 5.1 or newer (libavformat 59, libavcodec 59) for AVChannelLayout"
#endif

namespace amberlode {

namespace {

// 0x20000 is 131072 bytes, or 128 KiB, for each refill from memory.
constexpr int kIoBufferSize = 0x20000;

// The demuxer must not spend time probing durations of streams it is not
// asked about; a reopen of an input found before analyses no more than its
// first packet.
AVDictionary* openOptions(const AVFormatContext* like) {
  // The caller owns the dictionary and must free it after opening, whether that worked or not,
  // since the library leaves the entries it did not use in it.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "analyzeduration", "0", 0);
  // The least the library takes: the analysis ends after the first packet.
  if (like != nullptr) av_dict_set(&options, "probesize", "32", 0);
  return options;
}

}  // namespace

// Returns a negative value when there is no audio stream. No decoder is asked for here, so a
// stream found may still lack one; initializeCodecContext checks that separately.
int bestAudioStream(AVFormatContext* formatContext) {
  return av_find_best_stream(formatContext, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
}

AudioBase::AudioBase(const std::string& path, int threadCount) {
  // The log level is global to the process, so this also silences FFmpeg for other code using the
  // same library.
  av_log_set_level(AV_LOG_QUIET);
  try {
    initializeFormatContext(path);
    initializeCodecContext(threadCount);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the raw FFmpeg
    // pointers have to be freed here.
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

// The type of input selects the path or the byte overload of initializeFormatContext. like must be
// fully opened and is only read.
template <class Input>
AudioBase::AudioBase(const Input& input, int threadCount, const AudioBase& like) {
  av_log_set_level(AV_LOG_QUIET);
  try {
    initializeFormatContext(input, like.formatContext);
    initializeCodecContext(threadCount);
    checkFoundAs(like);
  } catch (...) {
    release();
    throw;
  }
}

// The template is defined in this source, so the two input types it serves are instantiated here;
// without that, other sources could not link to it.
template AudioBase::AudioBase(const std::string&, int, const AudioBase&);
template AudioBase::AudioBase(const std::vector<uint8_t>&, int, const AudioBase&);

AudioBase::~AudioBase() { release(); }

// The short analysis of a reopen can come to a different result than the first one. If the first
// opening found 44100 Hz and this one 48000 Hz, the reopen is refused rather than decoded with the
// wrong settings. A negative result of the layout comparison, an error, counts as a difference
// too.
void AudioBase::checkFoundAs(const AudioBase& like) const {
  const AVCodecContext* found = like.codecContext;
  if (bestAudioStream(formatContext) != bestAudioStream(like.formatContext) ||
      codecContext->codec_id != found->codec_id || codecContext->sample_rate != found->sample_rate ||
      codecContext->sample_fmt != found->sample_fmt ||
      av_channel_layout_compare(&codecContext->ch_layout, &found->ch_layout) != 0) {
    throw AudioContextException(texts::kNoStreamInformation);
  }
}

void AudioBase::initializeFormatContext(const std::string& path, const AVFormatContext* like) {
  formatContext = avformat_alloc_context();
  if (formatContext == nullptr) throw AudioContextException(texts::kNoFormatContext);

  // Going through the file protocol keeps a name such as "AC:DC - Track.mp3"
  // from being read as a URL with the protocol "AC".
  const std::string url = "file:" + path;
  AVDictionary* options = openOptions(like);
  // Passing the known format on a reopen spares the library from detecting it again.
  const int opened =
      avformat_open_input(&formatContext, url.c_str(), like != nullptr ? like->iformat : nullptr, &options);
  av_dict_free(&options);
  if (opened != 0) {
    formatContext = nullptr;  // the library frees a context it failed to open
    throw AudioContextException(texts::inputNotOpened(path));
  }
  // Some formats have no header that describes their streams, so packets are read here to learn
  // the codec parameters used below.
  if (avformat_find_stream_info(formatContext, nullptr) < 0) {
    throw AudioContextException(texts::kNoStreamInformation);
  }
}

void AudioBase::initializeFormatContext(const std::vector<uint8_t>& bytes, const AVFormatContext* like) {
  // Stored in the member before opening, so that release also cleans up when one of the following
  // steps throws.
  memoryInput = std::make_unique<mixloom::ffmpeg::CustomInput>(bytes.data(), bytes.size());
  AVDictionary* options = openOptions(like);
  const mixloom::ffmpeg::OpenResult opened =
      memoryInput->open(kIoBufferSize, 0, &options, like != nullptr ? like->iformat : nullptr);
  av_dict_free(&options);
  switch (opened) {
    case mixloom::ffmpeg::OpenResult::opened:
      break;
    case mixloom::ffmpeg::OpenResult::noIoBuffer:
      throw AudioContextException(texts::kNoIoBuffer);
    case mixloom::ffmpeg::OpenResult::noIoContext:
      throw AudioContextException(texts::kNoIoContext);
    case mixloom::ffmpeg::OpenResult::noFormatContext:
      throw AudioContextException(texts::kNoFormatContext);
    case mixloom::ffmpeg::OpenResult::notOpened:
      throw AudioContextException(texts::kInputNotOpened);
  }
  // Borrowed: memoryInput owns this context and closes it.
  formatContext = memoryInput->format();
  if (avformat_find_stream_info(formatContext, nullptr) < 0) {
    throw AudioContextException(texts::kNoStreamInformation);
  }
}

void AudioBase::initializeCodecContext(int threadCount) {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex < 0) throw AudioContextException(texts::kNoAudioStream);
  const AVCodecParameters* parameters = formatContext->streams[streamIndex]->codecpar;

  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) throw AudioContextException(texts::kNoDecoder);

  codecContext = avcodec_alloc_context3(decoder);
  if (codecContext == nullptr) throw AudioContextException(texts::kNoCodecContext);
  // The decoder needs the stream's parameters, such as codec setup data, before it is opened.
  if (avcodec_parameters_to_context(codecContext, parameters) < 0) {
    throw AudioContextException(texts::kNoDecoderParameters);
  }
  // hardware_concurrency may return 0 when the count is unknown; FFmpeg takes a thread count of 0
  // as "choose automatically". The count has to be set before avcodec_open2, which starts the
  // threads.
  if (threadCount <= 0) threadCount = static_cast<int>(std::thread::hardware_concurrency());
  codecContext->thread_count = threadCount;
  if (avcodec_open2(codecContext, decoder, nullptr) < 0) {
    throw AudioContextException(texts::kDecoderNotOpened);
  }
}

// Tells the decoder the unit of the packet timestamps: with a time base of 1/1000, a pts of 2500
// means 2.5 seconds. Needs both contexts to be open.
void AudioBase::stampFramesInStreamTime() {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex >= 0) codecContext->pkt_timebase = formatContext->streams[streamIndex]->time_base;
}

// Byte input closes its demuxer before the I/O context it reads through
// (the shared input sees to that); path input closes the file with it.
void AudioBase::release() {
  // Works on a partly built object and may be called twice, as each pointer is null once it has
  // been freed.
  avcodec_free_context(&codecContext);
  if (memoryInput) {
    // Only forgotten, not closed: resetting memoryInput closes it, and closing it here as well
    // would free it twice.
    formatContext = nullptr;
    memoryInput.reset();
  } else if (formatContext != nullptr) {
    avformat_close_input(&formatContext);
  }
}

int AudioBase::readPacket(void* opaque, uint8_t* buffer, int size) {
  return mixloom::ffmpeg::readMemory(opaque, buffer, size);
}

int64_t AudioBase::seekPacket(void* opaque, int64_t offset, int whence) {
  const int64_t result = mixloom::ffmpeg::seekMemory(opaque, offset, whence);
  if (result < 0) return -1;
  // AVSEEK_FORCE is a flag that can be combined with whence, so it is masked out before the test
  // for a size query.
  return (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE ? result : 0;
}

}  // namespace amberlode
