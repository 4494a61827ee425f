#include "AudioHash.h"

#include <stdexcept>

extern "C" {
#include <libavutil/hash.h>
}

namespace amberlode {

AudioHash::AudioHash(const std::string& path, int targetSampleRate)
    : AudioBase(path, 0), targetSampleRate(targetSampleRate) {
  resampler = createFrameResampler(codecContext, AV_SAMPLE_FMT_FLT, targetSampleRate, false);
  sourceSampleRate = codecContext->sample_rate;
  channels = codecContext->ch_layout.nb_channels;
  computeHash();
}

AudioHash::~AudioHash() { av_hash_freep(&hashContext); }

void AudioHash::hashConverted(int converted) {
  if (converted <= 0) return;
  av_hash_update(hashContext, reinterpret_cast<const uint8_t*>(buffer.data()),
                 static_cast<size_t>(converted) * static_cast<size_t>(channels) * sizeof(float));
}

void AudioHash::hashFrame(const AVFrame* frame, bool withDelay) {
  if (!isUsableFrame(frame, channels)) return;
  const int64_t capacity =
      outputCapacity(resampler.get(), frame->nb_samples, sourceSampleRate, targetSampleRate, withDelay);
  if (!isConvertibleCapacity(capacity, targetSampleRate)) return;
  hashConverted(convertFrame(resampler.get(), frame, capacity, channels, buffer));
}

void AudioHash::computeHash() {
  if (av_hash_alloc(&hashContext, "sha256") < 0 || hashContext == nullptr) {
    throw std::runtime_error("Could not allocate hash context");
  }
  av_hash_init(hashContext);

  const int streamIndex = bestAudioStream(formatContext);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (packet == nullptr || frame == nullptr) {
    av_packet_free(&packet);
    av_frame_free(&frame);
    throw std::bad_alloc();
  }
  try {
    while (av_read_frame(formatContext, packet) >= 0) {
      if (packet->stream_index == streamIndex && avcodec_send_packet(codecContext, packet) >= 0) {
        while (avcodec_receive_frame(codecContext, frame) == 0) {
          hashFrame(frame, true);
          av_frame_unref(frame);
        }
      }
      av_packet_unref(packet);
    }
    if (avcodec_send_packet(codecContext, nullptr) >= 0) {
      while (avcodec_receive_frame(codecContext, frame) == 0) {
        hashFrame(frame, false);
        av_frame_unref(frame);
      }
    }
    drainResampler(resampler.get(), sourceSampleRate, targetSampleRate, channels, buffer,
                   [this](const float*, int got) { hashConverted(got); });
  } catch (...) {
    av_packet_free(&packet);
    av_frame_free(&frame);
    throw;
  }
  av_packet_free(&packet);
  av_frame_free(&frame);

  uint8_t value[AV_HASH_MAX_SIZE];
  const int size = av_hash_get_size(hashContext);
  av_hash_final(hashContext, value);
  static const char kHex[] = "0123456789abcdef";
  digest.clear();
  for (int i = 0; i < size; ++i) {
    digest += kHex[value[i] >> 4];
    digest += kHex[value[i] & 0xf];
  }
}

}  // namespace amberlode
