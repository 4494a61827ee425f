/*
 * Feeds resampled float audio into a running SHA-256 and turns the result into hex text. The
 * constructor does the whole job: each usable decoded frame is converted into one reused buffer
 * and hashed before the next overwrites it. The decoder is drained before the resampler, because
 * its last frames still have to pass through the resampler ahead of the tail.
 */
#include "AudioHash.h"

#include <stdexcept>

extern "C" {
#include <libavutil/hash.h>
}

#include "DecodePipeline.h"
#include "Messages.h"

namespace amberlode {

AudioHash::AudioHash(const std::string& path, int targetSampleRate)
    : AudioBase(path, kStreamDecoderThreads), targetSampleRate(targetSampleRate) {
  resampler = std::make_unique<FrameResampler>(codecContext, AV_SAMPLE_FMT_FLT, targetSampleRate, false);
  channels = codecContext->ch_layout.nb_channels;
  computeHash();
}

AudioHash::~AudioHash() { av_hash_freep(&hashContext); }

void AudioHash::hashConverted(int64_t converted) {
  // A negative count cast to size_t would become a huge length.
  if (converted <= 0) return;
  // The count is per channel: 1000 stereo samples make 1000 * 2 * 4 = 8000 bytes.
  av_hash_update(hashContext, reinterpret_cast<const uint8_t*>(buffer.data()),
                 static_cast<size_t>(converted) * static_cast<size_t>(channels) * sizeof(float));
}

void AudioHash::hashFrame(const AVFrame* frame, bool withDelay) {
  if (!isUsableFrame(frame)) return;
  hashConverted(resampler->convert(frame, withDelay, buffer));
}

void AudioHash::computeHash() {
  if (av_hash_alloc(&hashContext, "sha256") < 0 || hashContext == nullptr) {
    throw std::runtime_error(texts::kNoHashContext);
  }
  av_hash_init(hashContext);

  const int streamIndex = bestAudioStream(formatContext);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  DecodeErrors errors;
  errors.noteStream(codecContext);
  bool hashedAny = false;
  const auto hashDecoded = [&](bool withDelay) {
    // withDelay is copied because the outer call has returned by the time this callback runs.
    return [&, withDelay](AVFrame* decoded) {
      // Set even if the resampler yields no samples yet, so a very short input still counts as
      // decoded.
      hashedAny = hashedAny || isUsableFrame(decoded);
      hashFrame(decoded, withDelay);
    };
  };
  while (true) {
    const int read = av_read_frame(formatContext, packet.get());
    if (read < 0) {
      errors.noteDemuxer(read);
      break;
    }
    if (packet->stream_index == streamIndex) {
      decodePacket(codecContext, packet.get(), frame.get(), errors, hashDecoded(true));
    }
    av_packet_unref(packet.get());
  }
  drainDecoder(codecContext, frame.get(), errors, hashDecoded(false));
  resampler->drain(buffer, [this](const float*, int64_t got) { hashConverted(got); });
  errors.throwIfNothingDecoded(!hashedAny);

  uint8_t value[AV_HASH_MAX_SIZE];
  const int size = av_hash_get_size(hashContext);
  av_hash_final(hashContext, value);
  static const char kHex[] = "0123456789abcdef";
  digest.clear();
  for (int i = 0; i < size; ++i) {
    // High nibble first: 0xaf becomes "af".
    digest += kHex[value[i] >> 4];
    digest += kHex[value[i] & 0xf];
  }
}

}  // namespace amberlode
