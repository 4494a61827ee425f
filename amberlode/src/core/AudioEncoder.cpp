/*
 * Encodes pushed float blocks into one audio file through FFmpeg. The constructor builds muxer,
 * codec and resampler; start() opens the file, and process() appends to per-channel buffers and
 * cuts them into codec-sized frames. Each frame is interleaved, converted to the codec's sample
 * format, sent to the codec, and the packets that come out go to the muxer. samplesWritten is the
 * shared clock: it gives timestamps, the WAV size check and the pace of writing through to disk.
 * Methods ending in Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "AudioEncoder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "Messages.h"

namespace amberlode {

namespace {

std::string errorText(int code) {
  char text[1024];
  av_strerror(code, text, sizeof text);
  return text;
}

void printError(const std::string& message) { std::cerr << message << '\n'; }

AVChannelLayout layoutFor(int channels) {
  AVChannelLayout layout{};
  if (channels == 2) {
    av_channel_layout_from_mask(&layout, AV_CH_LAYOUT_STEREO);
  } else if (channels == 1) {
    av_channel_layout_from_mask(&layout, AV_CH_LAYOUT_MONO);
  } else {
    av_channel_layout_default(&layout, channels);
  }
  return layout;
}

}  // namespace

AudioEncoder::AudioEncoder(const std::string& outputPath, AudioFormat format, const EncoderOptions& options,
                           uint64_t wavFileSizeLimit)
    : outputPath(outputPath), format(format), options(options), wavFileSizeLimit(wavFileSizeLimit) {
  // Input frames are built as mono or stereo only; any other count would
  // leave the channel buffers and the frame layout disagreeing.
  if (options.channels != 1 && options.channels != 2) {
    throw std::runtime_error(texts::unsupportedChannelCount(options.channels));
  }
  // One buffer per channel; from here on buffers.size() stands for the channel count.
  buffers.resize(static_cast<size_t>(options.channels));
  initializeEncoder();
}

AudioEncoder::~AudioEncoder() { cleanupResources(); }

const char* AudioEncoder::getFormatName() const {
  switch (format) {
    case AudioFormat::FLAC: return "flac";
    case AudioFormat::MP3: return "mp3";
    case AudioFormat::AAC: return "adts";
    case AudioFormat::OGG: return "ogg";
    case AudioFormat::WAV: break;
  }
  return "wav";
}

// WAV leaves the switch and is chosen by bit depth: 32 gives float, 24 gives 24-bit integers, and
// every other value gives 16-bit.
AVCodecID AudioEncoder::getCodecId() const {
  switch (format) {
    case AudioFormat::FLAC: return AV_CODEC_ID_FLAC;
    case AudioFormat::MP3: return AV_CODEC_ID_MP3;
    case AudioFormat::AAC: return AV_CODEC_ID_AAC;
    case AudioFormat::OGG: return AV_CODEC_ID_VORBIS;
    case AudioFormat::WAV: break;
  }
  if (options.bitDepth == 32) return AV_CODEC_ID_PCM_F32LE;
  if (options.bitDepth == 24) return AV_CODEC_ID_PCM_S24LE;
  return AV_CODEC_ID_PCM_S16LE;
}

// FFmpeg has no packed 24-bit sample format, so 24-bit audio travels in 32-bit integers. This is
// the starting choice; applyFormatSettings sets the final one for FLAC and WAV.
AVSampleFormat AudioEncoder::getPreferredSampleFormat(AVCodecID codecId) const {
  switch (codecId) {
    case AV_CODEC_ID_PCM_S24LE: return AV_SAMPLE_FMT_S32;
    case AV_CODEC_ID_PCM_F32LE: return AV_SAMPLE_FMT_FLT;
    case AV_CODEC_ID_FLAC: return options.bitDepth <= 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS: return AV_SAMPLE_FMT_FLTP;
    default: return AV_SAMPLE_FMT_S16;
  }
}

void AudioEncoder::initializeEncoder() {
  // Runs inside the constructor, where a throw means the destructor is not called, so everything
  // allocated so far has to be released here first.
  auto failWith = [this](const std::string& message) {
    cleanupResources();
    throw std::runtime_error(message);
  };
  const char* muxer = getFormatName();
  if (avformat_alloc_output_context2(&formatContext, nullptr, muxer, outputPath.c_str()) < 0 ||
      formatContext == nullptr) {
    failWith(texts::kNoOutputFormat);
  }

  const AVCodec* codec = nullptr;
  // LAME is asked for by name; any other MP3 encoder in the FFmpeg build is the fallback.
  if (format == AudioFormat::MP3) {
    codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  } else {
    codec = avcodec_find_encoder(getCodecId());
  }
  if (codec == nullptr) failWith(std::string(texts::kNoCodecFor) + muxer);

  stream = avformat_new_stream(formatContext, nullptr);
  if (stream == nullptr) failWith(texts::kNoStream);
  streamIndex = stream->index;
  codecContext = avcodec_alloc_context3(codec);
  if (codecContext == nullptr) failWith(texts::kNoCodecContext);

  codecContext->sample_rate = options.sampleRate;
  encoderSampleFormat = getPreferredSampleFormat(getCodecId());
  codecContext->sample_fmt = encoderSampleFormat;
  // Lets avcodec_open2 accept encoders that FFmpeg marks as experimental, such as its own Vorbis
  // encoder; without it opening one of those is refused.
  if (format == AudioFormat::FLAC || format == AudioFormat::OGG) {
    codecContext->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  }
  codecContext->ch_layout = layoutFor(options.channels);
  // One tick is one sample frame, which is why samplesWritten can serve directly as a frame's pts.
  codecContext->time_base = AVRational{1, options.sampleRate};
  stream->time_base = codecContext->time_base;
  // Has to run before the codec is opened, which reads these settings, and before the resampler is
  // built, because it may replace encoderSampleFormat.
  applyFormatSettings();

  const int opened = avcodec_open2(codecContext, codec, nullptr);
  if (opened < 0) failWith(texts::kCodecNotOpened + errorText(opened));
  // Copied only after opening, since opening fills in facts the muxer needs, such as the codec's
  // extradata and frame size.
  if (avcodec_parameters_from_context(stream->codecpar, codecContext) < 0) {
    failWith(texts::kNoCodecParameters);
  }

  // Input and output share layout and rate, so the resampler only changes the sample format: no
  // mixing, no rate conversion, and as many frames out as in.
  AVChannelLayout inputLayout = layoutFor(options.channels);
  const int configured =
      swr_alloc_set_opts2(&swrContext, &codecContext->ch_layout, encoderSampleFormat, options.sampleRate,
                          &inputLayout, AV_SAMPLE_FMT_FLT, options.sampleRate, 0, nullptr);
  if (swrContext == nullptr) failWith(texts::kNoResampler);
  if (configured < 0 || swr_init(swrContext) < 0) failWith(texts::kResamplerNotInitialized);
}

// Keeps encoderSampleFormat, which the resampler and the output frames use, equal to the codec's
// own format; if they differed, the codec would be sent frames it does not accept. rawBits tells
// how many bits of each sample count, such as 24 inside a 32-bit integer.
void AudioEncoder::useSampleWidth(AVSampleFormat sampleFormat, int rawBits) {
  encoderSampleFormat = sampleFormat;
  codecContext->sample_fmt = sampleFormat;
  codecContext->bits_per_raw_sample = rawBits;
}

void AudioEncoder::applyFormatSettings() {
  switch (format) {
    case AudioFormat::FLAC:
      codecContext->compression_level = 5;
      if (options.bitDepth == 16) {
        useSampleWidth(AV_SAMPLE_FMT_S16, 16);
      } else {
        useSampleWidth(AV_SAMPLE_FMT_S32, 24);
      }
      break;
    case AudioFormat::MP3:
      // Options are in kbit/s and FFmpeg wants bit/s: 192 becomes 192000.
      codecContext->bit_rate = options.bitrate > 0 ? int64_t{options.bitrate} * 1000 : 320000;
      // Quality replaces the fixed bit rate only when vbr is set and a quality was given. Values
      // above 9 are held at 9, and FFmpeg expects the number scaled by FF_QP2LAMBDA (118), so
      // quality 2 is passed as 236.
      if (options.vbr && options.quality >= 0) {
        codecContext->flags |= AV_CODEC_FLAG_QSCALE;
        codecContext->global_quality = std::min(options.quality, 9) * FF_QP2LAMBDA;
      }
      break;
    case AudioFormat::AAC:
      codecContext->bit_rate = options.bitrate > 0 ? int64_t{options.bitrate} * 1000 : 128000;
      codecContext->profile = FF_PROFILE_AAC_LOW;
      codecContext->frame_size = 1024;
      if (formatContext->oformat->flags & AVFMT_GLOBALHEADER) {
        codecContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      }
      break;
    case AudioFormat::WAV:
      if (options.bitDepth == 32) {
        useSampleWidth(AV_SAMPLE_FMT_FLT, 0);
      } else if (options.bitDepth == 24) {
        useSampleWidth(AV_SAMPLE_FMT_S32, 24);
      } else {
        useSampleWidth(AV_SAMPLE_FMT_S16, 16);
      }
      codecContext->bit_rate = 0;
      break;
    case AudioFormat::OGG:
      // Unset quality leaves the fixed-quality flag off, so libvorbis picks
      // its own default quality whatever global_quality holds.
      if (options.quality < 0) {
        codecContext->global_quality = 5 * FF_QP2LAMBDA;
      } else {
        codecContext->flags |= AV_CODEC_FLAG_QSCALE;
        codecContext->global_quality = std::min(options.quality, 10) * FF_QP2LAMBDA;
      }
      break;
  }
}

// Serves both a failed construction and the destructor. The FFmpeg free functions accept null and
// reset the pointers they are given, so it works from any half-built state and after a completed
// close. The file is closed here only while open is set, because a failed start() closes its own.
void AudioEncoder::cleanupResources() {
  av_frame_free(&inputFrame);
  av_frame_free(&outputFrame);
  swr_free(&swrContext);
  avcodec_free_context(&codecContext);
  if (formatContext != nullptr) {
    if (open) avio_closep(&formatContext->pb);
    avformat_free_context(formatContext);
    formatContext = nullptr;
  }
  stream = nullptr;
}

// A codec frame size of zero means frames of any length are accepted, as with PCM. Such a codec
// keeps nothing back, so flushLocked can skip the drain and leave the encoder ready for more
// audio.
bool AudioEncoder::holdsNoTail() const { return codecContext->frame_size <= 0; }

bool AudioEncoder::start() {
  std::lock_guard<std::mutex> lock(mutex);
  if (open) {
    lastError = texts::kAlreadyOpen;
    printError(lastError);
    return false;
  }
  // Through the file protocol, so that an output path is only ever a path
  // and never a URL naming another protocol.
  const std::string url = "file:" + outputPath;
  int result = avio_open(&formatContext->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) {
    lastError = texts::outputNotOpened(outputPath, errorText(result), result);
    printError(lastError);
    return false;
  }
  AVDictionary* headerOptions = nullptr;
  result = avformat_write_header(formatContext, &headerOptions);
  av_dict_free(&headerOptions);
  if (result < 0) {
    lastError = texts::headerNotWritten(errorText(result), result);
    printError(lastError);
    avio_closep(&formatContext->pb);
    return false;
  }
  // The position right after the header. For WAV the last four bytes before it are the data
  // chunk's size field, which persistProgress rewrites, and checkWavLimit adds it to the audio
  // bytes.
  headerBytes = avio_tell(formatContext->pb);
  samplesPersisted = 0;
  open = true;
  return true;
}

// Works out the file size as it would be after the block. For 24-bit mono a frame takes 3 bytes,
// so 1001 frames make 3003 data bytes plus one padding byte, on top of the header. The sum is
// 64-bit and so does not wrap at the limit it tests.
void AudioEncoder::checkWavLimit(int32_t count) const {
  if (format != AudioFormat::WAV) return;
  const uint64_t frameBytes = static_cast<uint64_t>(av_get_bits_per_sample(getCodecId()) / 8) * options.channels;
  const uint64_t dataBytes = (static_cast<uint64_t>(samplesWritten) + count) * frameBytes;
  // The data chunk is padded to an even length when the file is closed.
  const uint64_t fileBytes = static_cast<uint64_t>(headerBytes) + dataBytes + (dataBytes & 1);
  if (fileBytes > wavFileSizeLimit) {
    throw std::runtime_error(texts::wavSizeLimitReached(samplesWritten));
  }
}

// The checks come before anything is buffered, so a refused block leaves buffers and counters as
// they were. What does not fill a whole codec frame waits for the next block or for the flush.
bool AudioEncoder::process(std::vector<std::vector<float>>& block) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!open) {
    printError(texts::kNotOpenError);
    return false;
  }
  if (drained) {
    throw std::runtime_error(texts::kAlreadyFlushed);
  }
  const size_t length = block.empty() ? 0 : block[0].size();
  // The channel count is compared first because the scan behind it walks buffers.size() channels
  // and would run past the end of a smaller block.
  if (block.size() < buffers.size() ||
      std::any_of(block.begin(), block.begin() + buffers.size(),
                  [length](const std::vector<float>& channel) { return channel.size() != length; })) {
    throw std::runtime_error(texts::kRaggedBlock);
  }
  if (length == 0) return true;

  // With a codec frame of 1024, a first block of 1500 samples gives one frame and leaves 476
  // buffered. A codec without a fixed size takes the block as one frame, so WAV normally keeps
  // nothing between calls.
  const int32_t frameSize = codecContext->frame_size > 0 ? codecContext->frame_size : static_cast<int32_t>(length);
  // Must precede the buffering: samplesWritten plus this block is then the whole recording, and a
  // throw leaves none of the block behind.
  checkWavLimit(static_cast<int32_t>(length));
  for (size_t i = 0; i < buffers.size(); ++i) {
    buffers[i].insert(buffers[i].end(), block[i].begin(), block[i].end());
  }
  bufferedCount += static_cast<int32_t>(length);

  // Whole frames are taken from the front; the rest moves forward once per
  // block, not once per frame.
  int32_t consumed = 0;
  // Runs on the failure paths too, so that frames already encoded leave the buffers and are not
  // encoded a second time by a later call.
  auto compact = [&] {
    for (auto& buffer : buffers) buffer.erase(buffer.begin(), buffer.begin() + consumed);
    bufferedCount -= consumed;
  };
  try {
    while (bufferedCount - consumed >= frameSize) {
      if (!encodeFrames(consumed, frameSize, true)) {
        compact();
        return false;
      }
      consumed += frameSize;
    }
  } catch (...) {
    compact();
    throw;
  }
  compact();
  persistProgress();
  return true;
}

void AudioEncoder::persistProgress() {
  // Twice per second of audio, not once per block: a killed host loses at
  // most the last second even with the codec's own delay on top, and a
  // recording costs two writes a second.
  if (samplesWritten - samplesPersisted < options.sampleRate / 2) return;
  // Recorded before the writes, so the next round is due half a second of audio later: at 44100
  // Hz, after another 22050 frames.
  samplesPersisted = samplesWritten;
  AVIOContext* pb = formatContext->pb;
  if (format == AudioFormat::WAV) {
    // The sizes of what is on disk now; close() writes the final ones.
    const int64_t end = avio_tell(pb);
    // The RIFF size at byte 4 leaves out the first 8 bytes, and the data size counts from the
    // first sample. With a 44-byte header and 1044 bytes so far, they become 1036 and 1000.
    avio_seek(pb, 4, SEEK_SET);
    avio_wl32(pb, static_cast<uint32_t>(end - 8));
    avio_seek(pb, headerBytes - 4, SEEK_SET);
    avio_wl32(pb, static_cast<uint32_t>(end - headerBytes));
    // Back to the end, or the next packet would overwrite audio behind the header.
    avio_seek(pb, end, SEEK_SET);
  } else if (format == AudioFormat::OGG) {
    // The Ogg muxer holds packets until a page fills; this ends the page.
    av_write_frame(formatContext, nullptr);
  }
  // Hands FFmpeg's own write buffer to the operating system, which is what lets the data outlive
  // the process.
  avio_flush(pb);
}

// Gives encodeFrames an input and an output frame of count samples. Equal lengths reuse the pair;
// a different one, such as the short last frame of a flush, rebuilds both.
bool AudioEncoder::prepareFrames(int32_t count, bool verbose) {
  if (inputFrame != nullptr && inputFrame->nb_samples == count) {
    // The codec may still hold a reference to the previous frame's data.
    if (av_frame_make_writable(inputFrame) < 0) return false;
    const int writable = av_frame_make_writable(outputFrame);
    if (writable < 0) throw std::runtime_error(texts::kNoResampledFrame + errorText(writable));
    return true;
  }
  av_frame_free(&inputFrame);
  av_frame_free(&outputFrame);

  inputFrame = av_frame_alloc();
  if (inputFrame == nullptr) {
    if (verbose) printError(texts::kNoFrame);
    return false;
  }
  inputFrame->nb_samples = count;
  inputFrame->format = AV_SAMPLE_FMT_FLT;
  inputFrame->sample_rate = options.sampleRate;
  inputFrame->ch_layout = layoutFor(options.channels);
  int result = av_frame_get_buffer(inputFrame, 0);
  if (result < 0) {
    if (verbose) printError(texts::kNoFrameBuffer + errorText(result));
    // Dropped so that the next call does not take the reuse path with a frame that has no buffer.
    av_frame_free(&inputFrame);
    return false;
  }

  outputFrame = av_frame_alloc();
  if (outputFrame == nullptr) {
    throw std::runtime_error(texts::kNoResampledFrame + errorText(AVERROR(ENOMEM)));
  }
  outputFrame->nb_samples = count;
  outputFrame->format = encoderSampleFormat;
  outputFrame->sample_rate = options.sampleRate;
  av_channel_layout_copy(&outputFrame->ch_layout, &codecContext->ch_layout);
  result = av_frame_get_buffer(outputFrame, 0);
  if (result < 0) {
    av_frame_free(&outputFrame);
    throw std::runtime_error(texts::kNoResampledFrame + errorText(result));
  }
  return true;
}

// Reads from the buffers without removing anything; the caller erases the samples afterwards.
// Hence process can step offset through several frames and compact once.
bool AudioEncoder::encodeFrames(int32_t offset, int32_t count, bool verbose) {
  if (!prepareFrames(count, verbose)) return false;

  float* interleaved = reinterpret_cast<float*>(inputFrame->data[0]);
  if (buffers.size() == 2) {
    const float* left = buffers[0].data() + offset;
    const float* right = buffers[1].data() + offset;
    for (int32_t i = 0; i < count; ++i) {
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
  } else {
    std::copy_n(buffers[0].data() + offset, count, interleaved);
  }

  // Set before the count moves on, so each frame carries the position of its first sample: with
  // 1024-sample frames the third one gets 2048.
  outputFrame->pts = samplesWritten;
  const int converted = swr_convert(swrContext, outputFrame->data, count,
                                    const_cast<const uint8_t**>(inputFrame->data), count);
  if (converted < 0) throw std::runtime_error(texts::kResamplingFailed + errorText(converted));
  writeFrame(outputFrame);
  samplesWritten += count;
  return true;
}

void AudioEncoder::writePacket(AVPacket* packet) {
  // The muxer may have replaced the stream's time base while writing the header, so codec ticks
  // are converted to whatever it is now.
  av_packet_rescale_ts(packet, codecContext->time_base, stream->time_base);
  packet->stream_index = streamIndex;
  // Takes over the packet's data and leaves the packet blank, which lets the receive loops use one
  // packet again and again. A failed write is printed and encoding goes on.
  const int result = av_interleaved_write_frame(formatContext, packet);
  if (result < 0) printError(texts::kPacketNotWritten + errorText(result));
}

// One frame in may give no packet, one or several, because codecs work with a delay. The loop
// therefore takes packets until the codec asks for more input (EAGAIN), which is the normal end
// and not an error. Failures are printed, not thrown.
void AudioEncoder::writeFrame(AVFrame* frame) {
  if (frame == nullptr || codecContext == nullptr || formatContext == nullptr || !open) {
    printError(texts::kInvalidFrameState);
    return;
  }
  int result = avcodec_send_frame(codecContext, frame);
  if (result < 0) {
    printError(texts::kFrameNotSent + errorText(result));
    return;
  }
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    printError(texts::kNoPacket);
    return;
  }
  while ((result = avcodec_receive_packet(codecContext, packet)) >= 0) {
    writePacket(packet);
  }
  if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) printError(texts::kEncodingFailed + errorText(result));
  av_packet_free(&packet);
}

// A null frame tells the codec that the input has ended, and it then gives out its delayed
// packets. From that point it takes no more frames, so drained is set first and makes process
// refuse further audio even if the drain fails.
bool AudioEncoder::drain() {
  drained = true;
  int result = avcodec_send_frame(codecContext, nullptr);
  if (result < 0 && result != AVERROR_EOF) return false;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return false;
  while ((result = avcodec_receive_packet(codecContext, packet)) >= 0) {
    writePacket(packet);
  }
  av_packet_free(&packet);
  return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
}

bool AudioEncoder::flush() {
  std::lock_guard<std::mutex> lock(mutex);
  return flushLocked();
}

// Separate from flush() because closeLocked calls it with the mutex already held; locking again
// would deadlock.
bool AudioEncoder::flushLocked() {
  if (!open || drained) return true;
  if (bufferedCount > 0) {
    try {
      // The remainder goes out as one frame that may be shorter than the codec's frame size. If
      // this fails, buffers and count stay as they are and drained stays false, so a later flush
      // tries again.
      if (!encodeFrames(0, bufferedCount, false)) return false;
    } catch (const std::exception&) {
      return false;
    }
    for (auto& buffer : buffers) buffer.clear();
    bufferedCount = 0;
  }
  if (holdsNoTail()) return true;
  return drain();
}

std::vector<uint8_t> AudioEncoder::close() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!open) {
    printError(texts::kNotOpenWarning);
    return {};
  }
  // The file is complete and closed before it is read back, so the returned bytes include the
  // trailer.
  closeLocked();
  if (!options.extractAndDelete || outputPath.empty()) return {};
  return readBackAndDelete();
}

void AudioEncoder::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  if (open) closeLocked();
}

void AudioEncoder::closeLocked() {
  // A close without a flush still gets every pushed sample into the file.
  flushLocked();
  // The trailer is written while the file is still open and the muxer exists, whether or not the
  // flush succeeded. If it fails, the throw comes before anything is freed: open stays true and
  // the destructor closes the file.
  int result = av_write_trailer(formatContext);
  if (result < 0) {
    printError(std::string("[ERROR] ") + texts::kTrailerNotWritten + errorText(result));
    throw std::runtime_error(texts::kTrailerNotWritten + errorText(result));
  }
  av_frame_free(&inputFrame);
  av_frame_free(&outputFrame);
  swr_free(&swrContext);
  avcodec_free_context(&codecContext);
  // Closing can report a write error that buffering had hidden. The result is kept until the state
  // has been reset, so the exception leaves an encoder that counts as closed.
  result = avio_closep(&formatContext->pb);
  avformat_free_context(formatContext);
  formatContext = nullptr;
  stream = nullptr;
  open = false;
  if (result < 0) {
    const std::string message = texts::outputNotClosed(outputPath, errorText(result));
    printError("[ERROR] " + message);
    throw std::runtime_error(message);
  }
}

std::vector<uint8_t> AudioEncoder::readBackAndDelete() {
  // The file is deleted only once its bytes are safely in memory: a failed
  // read-back leaves the recording where it is.
  auto readFailure = [this](const std::string& message) {
    printError("[ERROR] " + message);
    return std::runtime_error(message);
  };
  std::error_code error;
  if (!std::filesystem::is_regular_file(outputPath, error)) {
    throw readFailure(texts::kNotReadable + outputPath);
  }
  std::ifstream in(outputPath, std::ios::binary);
  if (!in) throw readFailure(texts::kNotReadable + outputPath);
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(length > 0 ? static_cast<size_t>(length) : 0);
  // A negative length means the size could not be found. The read also fails when fewer bytes
  // arrive than were measured, so a partial copy never leads to the deletion.
  if (length < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw readFailure(texts::kNotReadBack + outputPath);
  }
  // Closed before the removal, since Windows refuses to delete a file that is still open this way.
  in.close();
  std::filesystem::remove(outputPath, error);
  // A file that cannot be deleted is only reported; the bytes are complete and are still returned.
  if (error) printError(texts::kNotDeletedPrefix + outputPath + ": " + error.message());
  return bytes;
}

}  // namespace amberlode
