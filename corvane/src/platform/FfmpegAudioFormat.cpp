/*
 * Decodes a whole audio stream into one float plane per channel when a reader is created, then
 * serves reads from that memory. createReaderFor runs decodeAll, which opens the stream through
 * the custom input, picks an audio track and passes its packets through the decoder and then a
 * sample converter. On success the stream and the samples go to the reader; on failure the stream
 * is put back where it was found.
 */
#include "FfmpegAudioFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <vector>

#include "CustomInput.h"

namespace corvane::platform {
namespace {

const char* const ffmpegFormatName = "CoreAudio supported file";

// FFmpeg's free functions take the address of a pointer and null it. These deleters hand them
// their own copy, which lets unique_ptr release the objects on every early return.
struct CodecContextCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrCloser {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The framework's stream as the shared custom input reads it; positions
// are the stream's own.
class JuceByteStream : public mixloom::ffmpeg::ByteStream {
 public:
  explicit JuceByteStream(juce::InputStream& source) : stream(source) {}
  int read(uint8_t* buffer, int size) override { return stream.read(buffer, size); }
  int64_t position() override { return stream.getPosition(); }
  bool setPosition(int64_t position) override { return stream.setPosition(position); }
  int64_t size() override { return stream.getTotalLength(); }

 private:
  // Not owned; it must outlive this adapter.
  juce::InputStream& stream;
};

// The whole stream is decoded when the reader opens: compressed formats give
// exact lengths only once decoded, and the callers read every file whole.
struct DecodedAudio {
  double sampleRate = 0;
  unsigned int numChannels = 0;
  unsigned int bitsPerSample = 0;
  std::vector<std::vector<float>> channels;
};

bool decodeAll(juce::InputStream& source, DecodedAudio& out) {
  constexpr int ioBufferSize = 1 << 16;
  // Declared before input, which is built on it, so that it is destroyed after it.
  JuceByteStream stream(source);
  mixloom::ffmpeg::CustomInput input(stream);
  if (input.open(ioBufferSize) != mixloom::ffmpeg::OpenResult::opened) return false;
  AVFormatContext* const format = input.format();
  // Reads ahead in the stream to fill in parameters that some containers do not give in their
  // headers.
  if (avformat_find_stream_info(format, nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  const int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (streamIndex < 0 || codec == nullptr) return false;
  const AVCodecParameters* parameters = format->streams[streamIndex]->codecpar;
  std::unique_ptr<AVCodecContext, CodecContextCloser> decoder(avcodec_alloc_context3(codec));
  // The comma expression sets the packet time base after the parameters are copied and before the
  // decoder opens, as the decoder needs it to interpret timestamps; the condition tests just the
  // result of avcodec_open2.
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      (decoder->pkt_timebase = format->streams[streamIndex]->time_base, avcodec_open2(decoder.get(), codec, nullptr) < 0))
    return false;
  const int channels = decoder->ch_layout.nb_channels;
  if (channels <= 0 || decoder->sample_rate <= 0) return false;

  std::unique_ptr<SwrContext, SwrCloser> converter;
  {
    SwrContext* raw = nullptr;
    // Layout and rate are the same on both sides, so just the sample format changes, to planar
    // float.
    if (swr_alloc_set_opts2(&raw, &decoder->ch_layout, AV_SAMPLE_FMT_FLTP, decoder->sample_rate,
                            &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0)
      return false;
    // Owned before swr_init runs, so that a failed initialisation still frees the context.
    converter.reset(raw);
    if (swr_init(converter.get()) < 0) return false;
  }

  out.sampleRate = decoder->sample_rate;
  out.numChannels = static_cast<unsigned int>(channels);
  // A track that states 24 raw bits reports 24 even when it is decoded into 4-byte samples; one
  // that states none and decodes into 4-byte samples reports 4 * 8 = 32.
  const int bits = parameters->bits_per_raw_sample > 0 ? parameters->bits_per_raw_sample
                                                       : av_get_bytes_per_sample(decoder->sample_fmt) * 8;
  out.bitsPerSample = static_cast<unsigned int>(bits > 0 ? bits : 32);
  out.channels.assign(static_cast<size_t>(channels), {});

  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!packet || !frame) return false;
  std::vector<float*> planes(static_cast<size_t>(channels));

  // Grows each channel by the most the converter may return, converts into the new tail and cuts
  // off what was not used. With 1000 samples stored, room for 1056 and 1024 converted, a channel
  // goes to 2056 and back to 2024. A null input with 0 frames flushes what the converter still
  // holds.
  auto append = [&](const uint8_t** input, int inputFrames) {
    const int room = swr_get_out_samples(converter.get(), inputFrames);
    if (room <= 0) return true;
    for (int c = 0; c < channels; ++c) {
      auto& channel = out.channels[static_cast<size_t>(c)];
      channel.resize(channel.size() + static_cast<size_t>(room));
    }
    for (int c = 0; c < channels; ++c) {
      auto& channel = out.channels[static_cast<size_t>(c)];
      // Taken after the resize, which may have moved the channel's storage.
      planes[static_cast<size_t>(c)] = channel.data() + channel.size() - room;
    }
    const int converted =
        swr_convert(converter.get(), reinterpret_cast<uint8_t**>(planes.data()), room, input, inputFrames);
    if (converted < 0) return false;
    for (auto& channel : out.channels) channel.resize(channel.size() - static_cast<size_t>(room - converted));
    return true;
  };
  // One packet may give several frames or none. Frames are taken until the decoder wants more
  // input (EAGAIN) or has been emptied (EOF), both of which are normal ends.
  auto drain = [&]() {
    while (true) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) return false;
      // extended_data lists the planes of all channels, while the frame's data array holds no more
      // than eight.
      const bool appended =
          append(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
      if (!appended) return false;
    }
  };

  bool decodedAny = false;
  while (av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex) {
      // A damaged packet is skipped, as players do; the rest still decodes.
      if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) decodedAny = true;
      // Emptying the decoder after each packet keeps it from refusing the next one because its
      // output is full.
      if (!drain()) {
        av_packet_unref(packet.get());
        return false;
      }
    }
    av_packet_unref(packet.get());
  }
  // A null packet makes the decoder give out the frames it has held back. It is emptied before the
  // converter, since its last frames still pass through that one.
  avcodec_send_packet(decoder.get(), nullptr);
  if (!drain()) return false;
  if (!append(nullptr, 0)) return false;
  return decodedAny;
}

class FfmpegReader : public juce::AudioFormatReader {
 public:
  // The base class takes ownership of the stream and deletes it with the reader, although reads
  // are served from the decoded samples.
  FfmpegReader(juce::InputStream* stream, DecodedAudio decoded)
      : juce::AudioFormatReader(stream, ffmpegFormatName), audio(std::move(decoded)) {
    sampleRate = audio.sampleRate;
    numChannels = audio.numChannels;
    bitsPerSample = audio.bitsPerSample;
    // append grows and trims all channels alike, so the first one's length holds for all.
    lengthInSamples = audio.channels.empty() ? 0 : static_cast<juce::int64>(audio.channels[0].size());
    // Declares that the int pointers given to readSamples point to floats, which is what its cast
    // relies on.
    usesFloatingPointData = true;
  }

  bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                   juce::int64 startSampleInFile, int numSamples) override {
    // The base class has already zeroed what lies outside the file.
    for (int c = 0; c < numDestChannels; ++c) {
      // A null pointer marks a channel the caller does not want.
      if (destSamples[c] == nullptr) continue;
      auto* dest = reinterpret_cast<float*>(destSamples[c]) + startOffsetInDestBuffer;
      if (c >= static_cast<int>(numChannels)) {
        juce::FloatVectorOperations::clear(dest, numSamples);
        continue;
      }
      const auto& channel = audio.channels[static_cast<size_t>(c)];
      const juce::int64 available = static_cast<juce::int64>(channel.size()) - startSampleInFile;
      // In a channel of 1000 samples, a read of 256 from 900 has 100 available: 100 are copied and
      // 156 cleared. A start beyond the end makes available negative, which is limited to 0, and
      // the whole range becomes silence.
      const int toCopy = static_cast<int>(juce::jlimit<juce::int64>(0, numSamples, available));
      if (toCopy > 0) std::memcpy(dest, channel.data() + startSampleInFile, sizeof(float) * static_cast<size_t>(toCopy));
      if (toCopy < numSamples) juce::FloatVectorOperations::clear(dest + toCopy, numSamples - toCopy);
    }
    return true;
  }

 private:
  DecodedAudio audio;
};

}  // namespace

FfmpegAudioFormat::FfmpegAudioFormat()
    : juce::AudioFormat(ffmpegFormatName, juce::StringArray{".mp3", ".m4a", ".aac", ".mp4", ".alac", ".caf"}) {}

juce::Array<int> FfmpegAudioFormat::getPossibleSampleRates() { return {}; }
juce::Array<int> FfmpegAudioFormat::getPossibleBitDepths() { return {}; }
bool FfmpegAudioFormat::canDoStereo() { return true; }
bool FfmpegAudioFormat::canDoMono() { return true; }

juce::AudioFormatReader* FfmpegAudioFormat::createReaderFor(juce::InputStream* sourceStream,
                                                            bool deleteStreamIfOpeningFails) {
  if (sourceStream == nullptr) return nullptr;
  // Decoding leaves the stream wherever FFmpeg last read. The position is restored so that a
  // caller who keeps the stream after a failure can try another format from the same place.
  const juce::int64 start = sourceStream->getPosition();
  DecodedAudio decoded;
  if (decodeAll(*sourceStream, decoded) && !decoded.channels.empty()) {
    sourceStream->setPosition(start);
    return new FfmpegReader(sourceStream, std::move(decoded));
  }
  sourceStream->setPosition(start);
  if (deleteStreamIfOpeningFails) delete sourceStream;
  return nullptr;
}

juce::AudioFormatWriter* FfmpegAudioFormat::createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                                            const juce::StringPairArray&, int) {
  return nullptr;
}

}  // namespace corvane::platform
