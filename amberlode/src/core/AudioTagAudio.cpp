#include "AudioTagAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "AudioContextException.h"
#include "CustomInput.h"
#include "Messages.h"

namespace amberlode {

namespace {

using PacketPtr = std::unique_ptr<AVPacket, void (*)(AVPacket*)>;
using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
using CodecPtr = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>;

PacketPtr makePacket(const AVPacket* from = nullptr) {
  PacketPtr packet(from != nullptr ? av_packet_clone(from) : av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!packet) throw std::bad_alloc();
  return packet;
}

// How the container's audio is cut. Bare (no stream probing, no parsers)
// reads each byte once and costs about as much as copying the file; but
// without parsers the demuxer hands over the payload in chunks whose edges
// depend on where the payload starts, which a tag write may move, so bare
// payloads are compared as bytes in order, not as chunks. Parsed, the
// payload comes in the packets a decoder is given, as when ffmpeg decodes
// the file.
enum class Cut { bare, parsed };

class Demuxer {
 public:
  Demuxer(const std::string& path, Cut cut) {
    prepare();
    context = avformat_alloc_context();
    if (context == nullptr) throw std::bad_alloc();
    if (cut == Cut::bare) context->flags |= AVFMT_FLAG_NOPARSE;
    AVDictionary* options = nullptr;
    // Paths are files, never protocol URLs.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&context, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) throw AudioContextException(texts::kCheckInputNotOpened);
  }

  Demuxer(const std::vector<uint8_t>& bytes, Cut cut)
      : memory(std::make_unique<mixloom::ffmpeg::CustomInput>(bytes.data(), bytes.size())) {
    prepare();
    constexpr int kBufferSize = 1 << 16;
    switch (memory->open(kBufferSize, cut == Cut::bare ? AVFMT_FLAG_NOPARSE : 0)) {
      case mixloom::ffmpeg::OpenResult::opened:
        context = memory->format();
        break;
      case mixloom::ffmpeg::OpenResult::notOpened:
        throw AudioContextException(texts::kCheckInputNotOpened);
      default:
        throw std::bad_alloc();
    }
  }

  ~Demuxer() {
    // Byte input's context belongs to the shared input, which closes it
    // before the I/O context it reads through.
    if (memory) {
      context = nullptr;
      memory.reset();
    } else {
      avformat_close_input(&context);
    }
  }

  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Codec facts of every audio stream, in the order of the audio streams.
  std::string facts() {
    std::string out;
    // In Ogg the codec setup carries the comment packet itself.
    const bool setupHoldsTags = std::strcmp(context->iformat->name, "ogg") == 0;
    findAudioStreams();
    for (size_t i = 0; i < audio.size(); ++i) {
      const AVCodecParameters* codec = audio[i]->codecpar;
      const int64_t numbers[] = {static_cast<int64_t>(i), codec->codec_id, codec->sample_rate,
                                 codec->ch_layout.nb_channels, codec->initial_padding, codec->block_align};
      out.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
      if (!setupHoldsTags && codec->extradata != nullptr) {
        out.append(reinterpret_cast<const char*>(codec->extradata), static_cast<size_t>(codec->extradata_size));
      }
    }
    if (out.empty()) throw AudioContextException(texts::kNoAudioStream);
    return out;
  }

  // The next audio packet, valid until the next call; null at the end. Its
  // stream_index counts audio streams only: a tag write may add a picture
  // stream that sorts before the audio, and the audio is still the same
  // stream.
  const AVPacket* next() {
    findAudioStreams();
    av_packet_unref(packet.get());
    while (av_read_frame(context, packet.get()) >= 0) {
      findAudioStreams();
      const auto at = static_cast<size_t>(packet->stream_index);
      if (at < ordinal.size() && ordinal[at] >= 0) {
        packet->stream_index = ordinal[at];
        return packet.get();
      }
      av_packet_unref(packet.get());
    }
    return nullptr;
  }

  // The audio stream of that ordinal, as next() numbers them.
  // Null for one this input has not shown.
  const AVStream* stream(int index) const {
    return index >= 0 && static_cast<size_t>(index) < audio.size() ? audio[static_cast<size_t>(index)] : nullptr;
  }

 private:
  static void prepare() { av_log_set_level(AV_LOG_QUIET); }

  // Streams a demuxer finds while reading (as in some MPEG-TS files) join
  // the list at the end, after the ones it found at the start.
  void findAudioStreams() {
    for (unsigned i = static_cast<unsigned>(ordinal.size()); i < context->nb_streams; ++i) {
      const bool isAudio = context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
      ordinal.push_back(isAudio ? static_cast<int>(audio.size()) : -1);
      if (isAudio) audio.push_back(context->streams[i]);
    }
  }

  std::vector<int> ordinal;  // per stream index: its place among the audio streams, -1 for others
  std::vector<const AVStream*> audio;

  std::unique_ptr<mixloom::ffmpeg::CustomInput> memory;  // byte input only
  PacketPtr packet = makePacket();
  AVFormatContext* context = nullptr;
};

// Drops the common start of two byte runs; false when they differ in it.
bool consumeCommon(std::string& left, std::string& right) {
  const size_t common = std::min(left.size(), right.size());
  if (std::memcmp(left.data(), right.data(), common) != 0) return false;
  left.erase(0, common);
  right.erase(0, common);
  return true;
}

bool sameBytes(Demuxer& a, Demuxer& b) {
  // Both payloads are walked in step and compared as they come, whatever
  // chunks each demuxer cuts them into.
  constexpr size_t kWindow = 1 << 16;
  const auto fill = [](Demuxer& in, std::string& out) {
    while (out.size() < kWindow) {
      const AVPacket* audio = in.next();
      if (audio == nullptr) return false;
      out.append(reinterpret_cast<const char*>(audio->data), static_cast<size_t>(audio->size));
    }
    return true;
  };
  std::string left, right;
  bool leftOpen = true, rightOpen = true;
  for (;;) {
    if (leftOpen) leftOpen = fill(a, left);
    if (rightOpen) rightOpen = fill(b, right);
    if (!consumeCommon(left, right)) return false;
    if (!leftOpen && !rightOpen) return left.empty() && right.empty();
    if ((!leftOpen && left.empty() && !right.empty()) || (!rightOpen && right.empty() && !left.empty())) return false;
  }
}

// Everything of a packet that reaches its decoder.
bool samePacket(const AVPacket& a, const AVPacket& b) {
  if (a.stream_index != b.stream_index || a.size != b.size || a.flags != b.flags ||
      a.side_data_elems != b.side_data_elems || std::memcmp(a.data, b.data, static_cast<size_t>(a.size)) != 0) {
    return false;
  }
  for (int i = 0; i < a.side_data_elems; ++i) {
    const AVPacketSideData& x = a.side_data[i];
    const AVPacketSideData& y = b.side_data[i];
    if (x.type != y.type || x.size != y.size || std::memcmp(x.data, y.data, x.size) != 0) return false;
  }
  return true;
}

// One stream's decoder with what it gave and was not compared yet: the
// samples as interleaved bytes, and each change of sample format, rate or
// channel layout at the byte where it happened. Damaged packets are
// skipped, as ffmpeg skips them.
class StreamDecoder {
 public:
  explicit StreamDecoder(const AVStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) return;
    CodecPtr made(avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!made || !frame) throw std::bad_alloc();
    if (avcodec_parameters_to_context(made.get(), stream.codecpar) < 0) return;
    made->pkt_timebase = stream.time_base;
    // One thread, as the decoding paths use: frame threading keeps fewer
    // frames of a damaged stream.
    made->thread_count = 1;
    if (avcodec_open2(made.get(), codec, nullptr) < 0) return;
    context = std::move(made);
  }

  bool opened() const { return context != nullptr; }

  // Null drains the decoder.
  void decode(const AVPacket* packet) {
    if (fail(avcodec_send_packet(context.get(), packet))) return;
    for (;;) {
      const int got = avcodec_receive_frame(context.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF || fail(got)) return;
      keep(*frame);
      av_frame_unref(frame.get());
    }
  }

  std::string samples;
  int64_t compared = 0;  // bytes already compared and dropped from samples
  std::string formats;

 private:
  static bool fail(int code) {
    if (code == AVERROR(ENOMEM)) throw std::bad_alloc();
    return code < 0;
  }

  void keep(const AVFrame& out) {
    const auto format = static_cast<AVSampleFormat>(out.format);
    const int64_t key[] = {out.format, out.sample_rate, out.ch_layout.nb_channels, out.ch_layout.order,
                           out.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(out.ch_layout.u.mask) : 0};
    const std::string now(reinterpret_cast<const char*>(key), sizeof key);
    if (now != lastFormat) {
      const int64_t at = compared + static_cast<int64_t>(samples.size());
      formats.append(reinterpret_cast<const char*>(&at), sizeof at).append(now);
      lastFormat = now;
    }
    const size_t width = static_cast<size_t>(av_get_bytes_per_sample(format));
    const size_t channels = static_cast<size_t>(out.ch_layout.nb_channels);
    const size_t count = static_cast<size_t>(out.nb_samples);
    const size_t start = samples.size();
    samples.resize(start + width * channels * count);
    char* to = samples.data() + start;
    if (!av_sample_fmt_is_planar(format)) {
      std::memcpy(to, out.extended_data[0], width * channels * count);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < channels; ++c, to += width) std::memcpy(to, out.extended_data[c] + i * width, width);
    }
  }

  CodecPtr context{nullptr, [](AVCodecContext* c) { avcodec_free_context(&c); }};
  FramePtr frame{av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); }};
  std::string lastFormat;
};

// Packets a decoder is given before the first one that differs, so that
// both decoders reach it in the state a decode from the start has there:
// more than any codec's pre-roll, an MP3 frame's bit reservoir or a
// transform's overlap asks for.
constexpr size_t kPreroll = 64;

// Both inputs decoded from a little before their first differing packet to
// the end, stream by stream, and their samples compared as they come.
class DecodedCompare {
 public:
  DecodedCompare(const Demuxer& a, const Demuxer& b) : left(a), right(b) {}

  // False when the decoders cannot be made or their samples differ so far.
  bool feed(const AVPacket& packet, bool toLeft, bool toRight) {
    Pair* pair = pairOf(packet.stream_index);
    if (pair == nullptr) return false;
    if (toLeft) pair->left.decode(&packet);
    if (toRight) pair->right.decode(&packet);
    return compare(*pair);
  }

  // Drains every decoder; true when both gave the same audio throughout.
  bool finish() {
    for (auto& [index, pair] : pairs) {
      pair->left.decode(nullptr);
      pair->right.decode(nullptr);
      if (!compare(*pair) || !pair->left.samples.empty() || !pair->right.samples.empty() ||
          pair->left.formats != pair->right.formats) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Pair {
    StreamDecoder left, right;
  };

  Pair* pairOf(int index) {
    auto found = pairs.find(index);
    if (found == pairs.end()) {
      // An audio stream only one input has cannot sound the same in both.
      if (left.stream(index) == nullptr || right.stream(index) == nullptr) return nullptr;
      auto made = std::make_unique<Pair>(Pair{StreamDecoder(*left.stream(index)), StreamDecoder(*right.stream(index))});
      found = pairs.emplace(index, std::move(made)).first;
    }
    return found->second->left.opened() && found->second->right.opened() ? found->second.get() : nullptr;
  }

  static bool compare(Pair& pair) {
    const int64_t before = static_cast<int64_t>(pair.left.samples.size());
    if (!consumeCommon(pair.left.samples, pair.right.samples)) return false;
    const int64_t dropped = before - static_cast<int64_t>(pair.left.samples.size());
    pair.left.compared += dropped;
    pair.right.compared += dropped;
    return true;
  }

  const Demuxer& left;
  const Demuxer& right;
  std::map<int, std::unique_ptr<Pair>> pairs;
};

// Packets byte for byte; from the first that differs (a trailing tag the
// demuxer folded into the last packet, say), what the decoder makes of them.
bool sameDecoded(Demuxer& a, Demuxer& b) {
  std::map<int, std::deque<PacketPtr>> recent;
  const AVPacket* left = nullptr;
  const AVPacket* right = nullptr;
  for (;;) {
    left = a.next();
    right = b.next();
    if (left == nullptr && right == nullptr) return true;
    if (left == nullptr || right == nullptr || !samePacket(*left, *right)) break;
    auto& queue = recent[left->stream_index];
    queue.push_back(makePacket(left));
    if (queue.size() > kPreroll) queue.pop_front();
  }
  DecodedCompare decoded(a, b);
  for (const auto& [index, queue] : recent) {
    for (const PacketPtr& packet : queue) {
      if (!decoded.feed(*packet, true, true)) return false;
    }
  }
  while (left != nullptr || right != nullptr) {
    if (left != nullptr && !decoded.feed(*left, true, false)) return false;
    if (right != nullptr && !decoded.feed(*right, false, true)) return false;
    if (left != nullptr) left = a.next();
    if (right != nullptr) right = b.next();
  }
  return decoded.finish();
}

template <typename Input>
bool sameAudioOf(const Input& original, const Input& updated) {
  {
    Demuxer a(original, Cut::bare), b(updated, Cut::bare);
    if (a.facts() != b.facts()) return false;
    if (sameBytes(a, b)) return true;
  }
  Demuxer a(original, Cut::parsed), b(updated, Cut::parsed);
  return sameDecoded(a, b);
}

}  // namespace

bool sameAudio(const std::string& original, const std::string& updated) { return sameAudioOf(original, updated); }

bool sameAudio(const std::vector<uint8_t>& original, const std::vector<uint8_t>& updated) {
  return sameAudioOf(original, updated);
}

}  // namespace amberlode
