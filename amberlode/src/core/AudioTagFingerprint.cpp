/*
 * Boils the demuxed audio of an input down to one SHA-256 value, so that two inputs can be
 * compared by comparing strings. Each audioFingerprint overload builds a short-lived PacketDigest
 * and calls digest once; digest reads the inherited formatContext to its end, so it cannot be
 * repeated on the same object. Stream facts go in first, then the packets in demuxer order, then
 * their count.
 */
#include "AudioTagFingerprint.h"

#include <memory>
#include <stdexcept>

extern "C" {
#include <libavutil/hash.h>
}

#include "AudioBase.h"

namespace amberlode {

namespace {

class PacketDigest : public AudioBase {
 public:
  template <typename Input>
  explicit PacketDigest(const Input& input) : AudioBase(input, 1) {}

  std::string digest() {
    AVHashContext* raw = nullptr;
    if (av_hash_alloc(&raw, "sha256") < 0 || raw == nullptr) throw std::runtime_error("Could not allocate hash context");
    std::unique_ptr<AVHashContext, void (*)(AVHashContext*)> hash(raw, [](AVHashContext* h) { av_hash_freep(&h); });
    av_hash_init(hash.get());
    auto add = [&hash](const void* data, size_t size) {
      av_hash_update(hash.get(), static_cast<const uint8_t*>(data), size);
    };

    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
      const AVCodecParameters* codec = formatContext->streams[i]->codecpar;
      // Embedded pictures show up as video streams; skipping them lets a cover change without
      // changing the digest.
      if (codec->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      const int64_t facts[] = {i, codec->codec_id, codec->sample_rate, codec->ch_layout.nb_channels};
      add(facts, sizeof facts);
    }

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!packet) throw std::bad_alloc();
    int64_t packets = 0;
    while (av_read_frame(formatContext, packet.get()) >= 0) {
      const AVStream* stream = formatContext->streams[packet->stream_index];
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Hashing the size ahead of the data makes packet borders count: "ab", "c" and "a", "bc"
        // differ.
        const int64_t timing[] = {packet->stream_index, packet->pts, packet->dts, packet->duration, packet->size};
        add(timing, sizeof timing);
        if (packet->size > 0) add(packet->data, static_cast<size_t>(packet->size));
        size_t skipSize = 0;
        // This side data tells a decoder how many samples to trim, so it alters the sound even
        // when the packet bytes are equal.
        if (const uint8_t* skip = av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &skipSize)) {
          add(skip, skipSize);
        }
        ++packets;
      }
      av_packet_unref(packet.get());
    }
    add(&packets, sizeof packets);

    uint8_t value[AV_HASH_MAX_SIZE];
    const int size = av_hash_get_size(hash.get());
    av_hash_final(hash.get(), value);
    // Raw bytes, not hex: NULs may occur, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(size));
  }
};

}  // namespace

std::string audioFingerprint(const std::string& path) { return PacketDigest(path).digest(); }

std::string audioFingerprint(const std::vector<uint8_t>& bytes) { return PacketDigest(bytes).digest(); }

}  // namespace amberlode
