/*
 * Transcodes one in-memory track to WAV in a single pass: packets come from the demuxer, go
 * through the decoder, the resampler and the PCM encoder, and end in a muxer that writes to a
 * growing memory buffer. encodeToWav sets up this chain and drives it; encodeDecoded empties the
 * decoder after each packet and calls writeEncoded to empty the encoder after each frame. Output
 * owns the output side until the finished buffer is handed to the caller.
 */
#include "AudioConverter.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <stdexcept>
#include <string>

#include "SentryManager.h"
#include "TrackInput.h"

namespace {

// Every FFmpeg object of the output side; the destructor frees what is left.
struct Output {
  AVCodecContext* encoder = nullptr;
  AVFormatContext* muxer = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* inPacket = nullptr;
  AVPacket* outPacket = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* converted = nullptr;
  bool dynamicOpen = false;
  ~Output() {
    av_packet_free(&inPacket);
    av_packet_free(&outPacket);
    av_frame_free(&frame);
    av_frame_free(&converted);
    swr_free(&resampler);
    avcodec_free_context(&encoder);
    if (muxer) {
      // The dynamic buffer has to be closed before the muxer is freed, because
      // avformat_free_context does not close pb. dynamicOpen tells whether there is one to close.
      if (dynamicOpen) {
        uint8_t* data = nullptr;
        avio_close_dyn_buf(muxer->pb, &data);
        av_free(data);
      }
      avformat_free_context(muxer);
    }
  }
};

// Takes every packet the encoder has ready and writes it.
void writeEncoded(Output& out, AVStream* stream) {
  while (avcodec_receive_packet(out.encoder, out.outPacket) >= 0) {
    // The stream's time base is read for each packet because avformat_write_header may have
    // replaced the one set at creation.
    av_packet_rescale_ts(out.outPacket, out.encoder->time_base, stream->time_base);
    out.outPacket->stream_index = stream->index;
    av_interleaved_write_frame(out.muxer, out.outPacket);
    av_packet_unref(out.outPacket);
  }
}

// Converts and encodes every frame the decoder has ready.
void encodeDecoded(Output& out, AVCodecContext* decoder, AVStream* stream) {
  while (avcodec_receive_frame(decoder, out.frame) >= 0) {
    av_frame_unref(out.converted);
    // swr_convert_frame allocates the output samples by these three fields, so they are set again
    // after each unref has cleared them.
    out.converted->format = out.encoder->sample_fmt;
    out.converted->sample_rate = out.encoder->sample_rate;
    av_channel_layout_copy(&out.converted->ch_layout, &out.encoder->ch_layout);
    const int64_t pts = out.frame->best_effort_timestamp != AV_NOPTS_VALUE ? out.frame->best_effort_timestamp
                                                                         : out.frame->pts;
    // Moves the time from the packet time base to one tick per sample: 500 at 1/1000 s becomes
    // 24000 at 48000 Hz. A missing timestamp stays missing instead of being rescaled as if it were
    // a number.
    out.converted->pts = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                               : av_rescale_q(pts, decoder->pkt_timebase, out.encoder->time_base);
    if (swr_convert_frame(out.resampler, out.converted, out.frame) >= 0 && out.converted->nb_samples > 0) {
      if (avcodec_send_frame(out.encoder, out.converted) >= 0) writeEncoded(out, stream);
    }
    av_frame_unref(out.frame);
  }
}

}  // namespace

AudioConverter::AudioConverter(long long id) : encoder(findPcmEncoder()), trackId(id) {}

int AudioConverter::encodeToWav(const uint8_t* bytes, int32_t size, uint8_t** outBuffer, int32_t* outSize) {
  try {
    TrackInput input;
    input.open(bytes, size);
    const int audio = input.audioStreamIndex();
    // Another stream first (cover art, data) must not pick the decoder.
    input.openDecoder(audio >= 0 ? audio : 0);
    AVCodecContext* decoder = input.decoder;
    // initDecoder does not set the packet time base, and encodeDecoded needs it to rescale
    // timestamps.
    if (decoder->pkt_timebase.num == 0) decoder->pkt_timebase = input.stream->time_base;

    Output out;
    const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    if (!pcm) throw std::runtime_error("Encoder not found");
    out.encoder = avcodec_alloc_context3(pcm);
    if (!out.encoder) throw std::runtime_error("Memory allocation error");
    if (av_channel_layout_copy(&out.encoder->ch_layout, &decoder->ch_layout) < 0) {
      throw std::runtime_error("Memory allocation error");
    }
    out.encoder->sample_rate = decoder->sample_rate;
    out.encoder->sample_fmt = AV_SAMPLE_FMT_S16;
    // Stereo at 44100 Hz gives 44100 * 2 * 16 = 1411200 bits per second.
    out.encoder->bit_rate = static_cast<int64_t>(decoder->sample_rate) * decoder->ch_layout.nb_channels * 16;
    // One tick is one sample; the fallback to 1 keeps the denominator from being zero.
    out.encoder->time_base = AVRational{1, decoder->sample_rate > 0 ? decoder->sample_rate : 1};
    if (avcodec_open2(out.encoder, pcm, nullptr) < 0) throw std::runtime_error("Error opening the encoder");

    if (avformat_alloc_output_context2(&out.muxer, nullptr, "wav", nullptr) < 0 || !out.muxer) {
      out.muxer = nullptr;
      throw std::runtime_error("Error creating output format context");
    }
    AVStream* stream = avformat_new_stream(out.muxer, nullptr);
    if (!stream) throw std::runtime_error("Error creating output stream");
    avcodec_parameters_from_context(stream->codecpar, out.encoder);
    stream->time_base = out.encoder->time_base;
    if (avio_open_dyn_buf(&out.muxer->pb) < 0) throw std::runtime_error("Error opening dynamic buffer");
    out.dynamicOpen = true;
    if (avformat_write_header(out.muxer, nullptr) < 0) throw std::runtime_error("Error writing header");

    // Rate and layout are the same on both sides, so only the sample format is converted.
    if (swr_alloc_set_opts2(&out.resampler, &out.encoder->ch_layout, out.encoder->sample_fmt,
                            out.encoder->sample_rate, &decoder->ch_layout, decoder->sample_fmt,
                            decoder->sample_rate, 0, nullptr) < 0 ||
        !out.resampler || swr_init(out.resampler) < 0) {
      throw std::runtime_error("Error initializing resampler");
    }
    out.inPacket = av_packet_alloc();
    out.frame = av_frame_alloc();
    out.converted = av_frame_alloc();
    out.outPacket = av_packet_alloc();
    if (!out.inPacket || !out.frame || !out.converted || !out.outPacket) {
      throw std::runtime_error("Error allocating frame");
    }

    while (av_read_frame(input.format, out.inPacket) >= 0) {
      if (out.inPacket->stream_index == input.stream->index) {
        avcodec_send_packet(decoder, out.inPacket);
        encodeDecoded(out, decoder, stream);
      }
      av_packet_unref(out.inPacket);
    }
    // The decoder holds back its last frames and the encoder its last
    // packets until each is told the input has ended.
    avcodec_send_packet(decoder, nullptr);
    encodeDecoded(out, decoder, stream);
    // The encoder may be told of the end only after the decoder's last frames have gone in, as it
    // accepts no frames after that.
    avcodec_send_frame(out.encoder, nullptr);
    writeEncoded(out, stream);

    // The trailer goes back to fill in the sizes in the WAV header, so it must be written while
    // the buffer is still open.
    av_write_trailer(out.muxer);
    uint8_t* data = nullptr;
    const int length = avio_close_dyn_buf(out.muxer->pb, &data);
    // The buffer now belongs to the caller; clearing both fields keeps the destructor from closing
    // it a second time.
    out.muxer->pb = nullptr;
    out.dynamicOpen = false;
    *outBuffer = data;
    *outSize = length;
    return 0;
  } catch (const std::runtime_error& error) {
    SentryManager::captureExceptionWithExtraData(error, __FILE__, __LINE__, {{"trackId", std::to_string(trackId)}});
    throw;
  }
}
