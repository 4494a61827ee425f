#include "AudioTagAudio.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "AudioContextException.h"
#include "CustomInput.h"
#include "Messages.h"

namespace amberlode {

namespace {

// The container is opened bare: no stream probing and no parsers, so that
// a check reads each byte once and costs about as much as copying the file.
// Without parsers the demuxer hands over the audio payload in chunks whose
// edges depend on where the payload starts, which a tag write may move;
// what is compared is therefore the payload's bytes in order, not chunks.
class Demuxer {
 public:
  explicit Demuxer(const std::string& path) {
    AVDictionary* options = nullptr;
    // Paths are files, never protocol URLs.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    open(path.c_str(), &options);
  }

  explicit Demuxer(const std::vector<uint8_t>& bytes)
      : memory(std::make_unique<mixloom::ffmpeg::CustomInput>(bytes.data(), bytes.size())) {
    prepare();
    constexpr int kBufferSize = 1 << 16;
    switch (memory->open(kBufferSize, AVFMT_FLAG_NOPARSE)) {
      case mixloom::ffmpeg::OpenResult::opened:
        context = memory->format();
        break;
      case mixloom::ffmpeg::OpenResult::notOpened:
        throw AudioContextException(texts::kCheckInputNotOpened);
      default:
        throw std::bad_alloc();
    }
  }

  ~Demuxer() { release(); }

  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Codec facts of every audio stream, in stream order.
  std::string facts() const {
    std::string out;
    // In Ogg the codec setup carries the comment packet itself.
    const bool setupHoldsTags = std::strcmp(context->iformat->name, "ogg") == 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVCodecParameters* codec = context->streams[i]->codecpar;
      if (codec->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      const int64_t numbers[] = {i, codec->codec_id, codec->sample_rate, codec->ch_layout.nb_channels,
                                 codec->initial_padding, codec->block_align};
      out.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
      if (!setupHoldsTags && codec->extradata != nullptr) {
        out.append(reinterpret_cast<const char*>(codec->extradata), static_cast<size_t>(codec->extradata_size));
      }
    }
    if (out.empty()) throw AudioContextException(texts::kNoAudioStream);
    return out;
  }

  // Appends the next audio packet's bytes; false at the end of the input.
  bool next(std::string& out) {
    while (av_read_frame(context, packet.get()) >= 0) {
      const bool audio = context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
      if (audio) out.append(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
      av_packet_unref(packet.get());
      if (audio) return true;
    }
    return false;
  }

 private:
  // Byte input's context belongs to the shared input, which closes it
  // before the I/O context it reads through.
  void release() {
    if (memory) {
      context = nullptr;
      memory.reset();
    } else {
      avformat_close_input(&context);
    }
  }

  void prepare() {
    av_log_set_level(AV_LOG_QUIET);
    if (!packet) throw std::bad_alloc();
  }

  void open(const char* url, AVDictionary** options) {
    prepare();
    context = avformat_alloc_context();
    if (context == nullptr) throw std::bad_alloc();
    context->flags |= AVFMT_FLAG_NOPARSE;
    const int opened = avformat_open_input(&context, url, nullptr, options);
    if (options != nullptr) av_dict_free(options);
    if (opened < 0) throw AudioContextException(texts::kCheckInputNotOpened);
  }

  std::unique_ptr<mixloom::ffmpeg::CustomInput> memory;  // byte input only
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet{av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); }};
  AVFormatContext* context = nullptr;
};

bool sameAudio(Demuxer& a, Demuxer& b) {
  if (a.facts() != b.facts()) return false;
  // Both payloads are walked in step and compared as they come, whatever
  // chunks each demuxer cuts them into.
  constexpr size_t kWindow = 1 << 16;
  std::string left, right;
  bool leftOpen = true, rightOpen = true;
  for (;;) {
    while (leftOpen && left.size() < kWindow) leftOpen = a.next(left);
    while (rightOpen && right.size() < kWindow) rightOpen = b.next(right);
    const size_t common = std::min(left.size(), right.size());
    if (std::memcmp(left.data(), right.data(), common) != 0) return false;
    left.erase(0, common);
    right.erase(0, common);
    if (!leftOpen && !rightOpen) return left.empty() && right.empty();
    if ((!leftOpen && left.empty() && !right.empty()) || (!rightOpen && right.empty() && !left.empty())) return false;
  }
}

}  // namespace

bool sameAudio(const std::string& original, const std::string& updated) {
  Demuxer a(original), b(updated);
  return sameAudio(a, b);
}

bool sameAudio(const std::vector<uint8_t>& original, const std::vector<uint8_t>& updated) {
  Demuxer a(original), b(updated);
  return sameAudio(a, b);
}

}  // namespace amberlode
