/*
 * Reads an in-memory track packet by packet and hands its audio packets to the decoder, taking out
 * the ready frames after each one. getAudioInformation keeps no samples: it builds an index that
 * ties each decoded frame to the packet it came out with, and after a failure in mid-stream it
 * logs the error and still returns what it has gathered. getSamples decodes from the start and
 * keeps a range as floats, one vector per channel; a decoding error makes it throw. Both hold
 * decodeLock for the whole call, and failures to open are reported with the track id before they
 * are thrown.
 */
#include "AudioProcessor.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "LogConsole.h"
#include "SentryManager.h"
#include "TrackInput.h"

namespace {

std::mutex decodeLock;

struct PacketFrame {
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~PacketFrame() {
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

// The file and line in the report are those of this function, so it is the error text that tells
// failures apart.
[[noreturn]] void reportAndThrow(const std::runtime_error& error, long long trackId) {
  SentryManager::captureExceptionWithExtraData(error, __FILE__, __LINE__, {{"trackId", std::to_string(trackId)}});
  throw error;
}

// Opens the input and the decoder of its first audio stream.
void openAudio(TrackInput& input, const uint8_t* bytes, int32_t size, long long trackId) {
  try {
    input.open(bytes, size);
    const int index = input.audioStreamIndex();
    if (index < 0) throw std::runtime_error("Audio stream not found");
    input.openDecoder(index);
  } catch (const std::runtime_error& error) {
    reportAndThrow(error, trackId);
  }
}

std::string errorText(int code) {
  char text[64] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// The float value of one sample by the decoder's sample format.
float sampleValue(const AVFrame* frame, AVSampleFormat format, int channels, int index, int channel) {
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const uint8_t* plane = frame->extended_data[planar ? channel : 0];
  // Planar audio has one plane per channel, packed audio interleaves them in plane 0: in packed
  // stereo, sample 5 of channel 1 is element 5 * 2 + 1 = 11.
  const int element = planar ? index : index * channels + channel;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about
      // 0.992.
      return (static_cast<float>(plane[element]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const int16_t*>(plane)[element]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(plane)[element]) / 2147483648.0);
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(plane)[element];
    default:
      throw std::runtime_error("Unsupported sample format");
  }
}

// Must accept exactly the formats sampleValue can convert; getSamples asks here once per frame,
// before it reads a sample.
bool supportedFormat(AVSampleFormat format) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT:
      return true;
    default:
      return false;
  }
}

}  // namespace

AudioProcessor::AudioProcessor(long long id) : encoder(findPcmEncoder()), trackId(id) {}

TrackAudioInfo AudioProcessor::getAudioInformation(const uint8_t* bytes, int32_t size) {
  std::lock_guard<std::mutex> hold(decodeLock);
  TrackInput input;
  openAudio(input, bytes, size, trackId);
  AVCodecContext* decoder = input.decoder;

  SwrContext* resampler = nullptr;
  const int made = swr_alloc_set_opts2(&resampler, &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate,
                                       &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
  // swr_free takes the address of the pointer, so the owner holds that address. It is made before
  // the check below, so a resampler that fails to initialize is freed on the throwing path too.
  std::unique_ptr<SwrContext*, void (*)(SwrContext**)> resamplerOwner(&resampler, swr_free);
  if (made < 0 || !resampler || swr_init(resampler) < 0) {
    reportAndThrow(std::runtime_error("Error initializing resampler"), trackId);
  }

  TrackAudioInfo info;
  info.sampleRate = decoder->sample_rate;
  info.channels = decoder->ch_layout.nb_channels;
  info.bitRate = decoder->bit_rate;

  PacketFrame pf;
  if (!pf.frame || !pf.packet) reportAndThrow(std::runtime_error("Error allocating frame"), trackId);

  for (int packets = 0; packets < kMaxPackets;) {
    const int read = av_read_frame(input.format, pf.packet);
    if (read == AVERROR(EAGAIN)) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "Resource temporarily unavailable. Retrying...");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (read == AVERROR_EOF) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "Reached end of file. Finishing processing.");
      break;
    }
    if (read < 0) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "Error reading frame. Stopping processing.");
      break;
    }
    // Counted after the read has succeeded, so retries do not use up kMaxPackets while packets of
    // other streams do.
    ++packets;
    if (pf.packet->stream_index != input.stream->index) {
      av_packet_unref(pf.packet);
      continue;
    }
    // The packet's fields are copied before av_packet_unref clears them. The index is the number
    // of frames listed so far, and every frame received after this packet shares it: with 10
    // listed, a packet that yields two frames gives both index 10, and the next packet starts at
    // 12.
    const auto frameIx = static_cast<int32_t>(info.frames.size());
    const auto position = static_cast<int32_t>(pf.packet->pos);
    const int32_t length = pf.packet->size;
    const int sent = avcodec_send_packet(decoder, pf.packet);
    av_packet_unref(pf.packet);
    if (sent < 0) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "Error sending packet for decoding: " + errorText(sent));
      break;
    }
    int received;
    while ((received = avcodec_receive_frame(decoder, pf.frame)) >= 0) {
      info.frames.push_back(FrameInfo{frameIx, position, length, pf.frame->nb_samples});
      info.totalSamples += pf.frame->nb_samples;
      av_frame_unref(pf.frame);
    }
    // EAGAIN only means that the decoder wants more input. Other errors are logged and the loop
    // goes on with the next packet.
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "Error during decoding: " + errorText(received));
    }
  }
  std::fflush(stdout);
  return info;
}

std::vector<std::vector<float>> AudioProcessor::getSamples(const uint8_t* bytes, int32_t size, int32_t start,
                                                           int32_t length) {
  std::lock_guard<std::mutex> hold(decodeLock);
  if (start < 0 || length < 1) throw std::runtime_error("Invalid start or length");
  TrackInput input;
  openAudio(input, bytes, size, trackId);
  AVCodecContext* decoder = input.decoder;
  const int channels = decoder->ch_layout.nb_channels;
  std::vector<std::vector<float>> samples(static_cast<size_t>(std::max(channels, 0)));

  PacketFrame pf;
  if (!pf.frame || !pf.packet) reportAndThrow(std::runtime_error("Error allocating frame"), trackId);

  int64_t position = 0;
  // Widened before adding, since start + length may exceed the int32_t range. The range is half
  // open: start 1000 and length 500 keep positions 1000 to 1499, counted per channel from the
  // first decoded sample.
  const int64_t end = static_cast<int64_t>(start) + length;
  bool done = false;
  while (!done && av_read_frame(input.format, pf.packet) >= 0) {
    if (pf.packet->stream_index != input.stream->index) {
      av_packet_unref(pf.packet);
      continue;
    }
    const int sent = avcodec_send_packet(decoder, pf.packet);
    av_packet_unref(pf.packet);
    if (sent < 0) break;
    while (!done) {
      const int received = avcodec_receive_frame(decoder, pf.frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) throw std::runtime_error("Error during decoding");
      const auto format = static_cast<AVSampleFormat>(pf.frame->format);
      const int count = pf.frame->nb_samples;
      if (count > 0 && channels > 0 && !supportedFormat(format)) throw std::runtime_error("Unsupported sample format");
      for (int i = 0; i < count; ++i) {
        // Tested before a sample is taken, so when a frame ends exactly at the end of the range,
        // it takes a sample of the next frame to set done.
        if (position >= end) {
          done = true;
          break;
        }
        if (position >= start) {
          for (int c = 0; c < channels; ++c) {
            samples[static_cast<size_t>(c)].push_back(sampleValue(pf.frame, format, channels, i, c));
          }
        }
        ++position;
      }
      av_frame_unref(pf.frame);
    }
  }
  return samples;
}
