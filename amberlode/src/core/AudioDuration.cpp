/*
 * Turns the container's stated facts about the best audio stream into plain values that stay in
 * the object. Both constructors let AudioBase open the input first, then extractAudioInfo copies
 * the codec facts through readCodecInfo and settles the length, so the getters only return stored
 * values.
 */
#include "AudioDuration.h"

namespace amberlode {

AudioDuration::CodecInfo readCodecInfo(const AVStream* stream, int streamIndex) {
  const AVCodecParameters* parameters = stream->codecpar;
  AudioDuration::CodecInfo info;
  info.codecName = avcodec_get_name(parameters->codec_id);
  info.codecId = static_cast<uint64_t>(parameters->codec_id);
  info.sampleRate = parameters->sample_rate;
  info.channels = parameters->ch_layout.nb_channels;
  info.bitRate = parameters->bit_rate;
  info.frameSize = parameters->frame_size;
  // Outside the native order the union holds a pointer map, not a mask.
  info.channelLayout =
      parameters->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? parameters->ch_layout.u.mask : 0;
  // A container that states no sample format is reported as planar float, so the field never
  // carries the negative "none" value.
  info.sampleFormat = parameters->format == AV_SAMPLE_FMT_NONE ? AV_SAMPLE_FMT_FLTP : parameters->format;
  if (parameters->extradata != nullptr && parameters->extradata_size > 0) {
    info.extraData.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
  }
  info.timeBaseDen = stream->time_base.den;
  info.timeBaseNum = stream->time_base.num;
  info.streamIndex = streamIndex;
  return info;
}

AudioDuration::AudioDuration(const std::string& path) : AudioBase(path, 0) { extractAudioInfo(); }

AudioDuration::AudioDuration(const std::vector<uint8_t>& bytes) : AudioBase(bytes, 0) {
  extractAudioInfo();
}

void AudioDuration::extractAudioInfo() {
  const int streamIndex = bestAudioStream(formatContext);
  const AVStream* stream = formatContext->streams[streamIndex];
  codecInfo = readCodecInfo(stream, streamIndex);

  // A stream length of 441000 in a 1/44100 time base gives 10.0 seconds and keeps 441000 as
  // totalPts.
  if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den > 0) {
    duration = static_cast<double>(stream->time_base.num) / stream->time_base.den *
               static_cast<double>(stream->duration);
    totalPts = stream->duration;
  }
  // Reached when the stream states no length or a zero one. The container counts in microseconds,
  // so 10000000 becomes 10.0 seconds; its "unknown" marker is negative and fails the test, leaving
  // everything at zero.
  if (!(duration > 0) && formatContext->duration > 0) {
    duration = static_cast<double>(formatContext->duration) / 1000000.0;
    totalPts = formatContext->duration;
    totalPtsInMicroseconds = true;
  }
}

}  // namespace amberlode
