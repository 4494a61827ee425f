#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioBase.h"
#include "FrameResampling.h"
#include "HandOverTrim.h"

namespace amberlode {

struct DecodeErrors;

// Decodes a whole input into one vector of Sample (float or int16) per
// channel at a chosen output rate, in the constructor, on the constructing
// thread: each packet is read, decoded, converted and appended before the
// next. A long PCM, FLAC, ALAC or MPEG audio stream at its own rate is
// instead cut into segments decoded side by side, kept only when they are
// shown to join into what the one decode from the start would give.
// The result has the decoder's channel count, in FFmpeg's default layout
// for that count.
//
// The constructing thread owns the object; the result may be read once the
// constructor has returned. Every failure is thrown from the constructor.
template <class Sample>
class WholeFileDecoder : public AudioBase {
 public:
  // A channel of the result. Its growth writes nothing: every sample kept
  // is written by the decode, and the channel is cut to those.
  using Channel = mixloom::UnfilledBuffer<Sample>;
  // The input (a path, or bytes the caller owns) is closed before the
  // constructor returns: the caller may free the bytes then.
  static constexpr bool kClosesInputWhenBuilt = true;

  int getOutputSampleRate() const { return outputSampleRate; }
  int getChannels() const { return channels; }
  // Length of every channel of the result.
  int64_t getSamplesPerChannel() const { return samplesPerChannel; }
  const std::vector<Channel>& getChannelData() const { return channelData; }
  // Moves channel c out of the result, so a caller copying the channels
  // elsewhere can free each one as soon as it is copied.
  Channel takeChannel(int c) { return std::move(channelData[static_cast<size_t>(c)]); }
  // Output samples per channel before the first frame whose pts reached the
  // start pts; empty when no start pts was given or no frame reached it.
  std::optional<int64_t> getSampleCountAtStartPts() const { return sampleCountAtStartPts; }
  // Segments the result was decoded in, side by side (1: one decode from the start).
  int getSegments() const { return segmentsDecoded; }

 protected:
  struct Options {
    // Cut sources longer than an hour to their first hour, with a line on
    // standard error, and reserve the result from the stated duration.
    bool oneHourLimit = false;
    int64_t startPts = AV_NOPTS_VALUE;  // AV_NOPTS_VALUE: not watched
    // Threads that may decode a long PCM, FLAC, ALAC or MPEG audio stream
    // by segments: 0 for as many as pay (up to four), 1 for one decode from
    // the start.
    int segments = 0;
    // For tests of MPEG audio segments: the packets (counted from 0) at
    // which the segments after the first begin, one fewer than the
    // segments (empty: even cuts), and the packets each decodes before its
    // cut (-1: as many as the bit reservoir and the filter banks need).
    std::vector<int64_t> segmentStarts{};
    int preRollPackets = -1;
  };

  template <class Input>
  WholeFileDecoder(const Input& input, int outputSampleRate, Options options);

 private:
  void initializeResampler();
  // reopen opens the same input afresh, for a decode by segments: probed
  // and analysed anew, or (asFound) in the container this object's open
  // found and with the stream it found.
  using Reopen = std::function<std::unique_ptr<AudioBase>(bool asFound)>;
  void extractAudioData(const Reopen& reopen);
  // Long PCM, FLAC and ALAC streams at their own rate are decoded by
  // segments on several threads, each into its slice of the result. True
  // when the result is complete and proven to be what one decode from the
  // start gives; false (and nothing kept) when the stream does not qualify
  // or a segment could not show it.
  bool decodeBySegments(int streamIndex, const Reopen& reopen);
  // The same for MPEG audio, whose frames lean on the ones before: each
  // segment first decodes a pre-roll of packets before its cut, and the
  // result is kept only when the pre-roll's last packets came out as the
  // segment before wrote them and every packet gave what the demuxer's
  // trims predict.
  bool decodeMpegAudioBySegments(int streamIndex, const Reopen& reopen);
  // How many segments a long stream is cut into here (below 2: none).
  int segmentThreads() const;
  // The one decode from the start; what the demuxer and decoder refused
  // goes into errors.
  void decodeFromTheStart(int streamIndex, DecodeErrors& errors);
  // Converts one decoded frame and appends it to the channels.
  void placeFrame(const AVFrame* frame);
  // Makes every channel hold at least count samples past the filled ones
  // and returns where each channel's next sample goes.
  uint8_t* const* roomFor(int64_t count);
  // Keeps count samples per channel written at the filled end, within the
  // sample limit; sets stop once the limit is reached.
  void commitWithinLimit(int64_t count);
  double statedDuration(const AVStream* stream) const;
  int64_t plausibleSamplesPerChannel() const;
  // Output samples per channel the input's size holds at the bit rate its
  // stream states (0 when unknown).
  int64_t samplesAtStreamBitRate(int streamIndex) const;

  std::unique_ptr<FrameResampler> resampler;
  int outputSampleRate;
  int channels = 0;
  int64_t samplesPerChannel = 0;
  std::vector<Channel> channelData;
  Options options;
  std::optional<int64_t> sampleCountAtStartPts;
  int segmentsDecoded = 1;
  int64_t samplesWritten = 0;
  // Samples per channel the result holds (the channels may be longer, by
  // room not yet written), and the resampler's output planes.
  int64_t filled = 0;
  std::vector<uint8_t*> planes;
  int64_t sampleLimit = 0;  // 0: no limit
  bool stop = false;        // the sample limit is reached
};

extern template class WholeFileDecoder<float>;
extern template class WholeFileDecoder<int16_t>;

}  // namespace amberlode
