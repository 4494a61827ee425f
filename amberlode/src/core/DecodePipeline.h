#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioContextException.h"
#include "FrameResampling.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace amberlode {

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// What the demuxer and the decoder refused during one pass over an input.
// A pass that decoded nothing while either reported an error failed; one
// that decoded nothing and saw no error simply holds no audio.
struct DecodeErrors {
  int decoder = 0;  // first error the decoder returned (0: none)
  int demuxer = 0;  // read error other than the end of the file (0: none)

  void noteDecoder(int code) {
    if (decoder == 0) decoder = code;
  }
  bool unknownFormat = false;  // the stream's sample format could not be found

  void noteDemuxer(int code) {
    if (demuxer == 0 && code != AVERROR_EOF) demuxer = code;
  }
  void noteStream(const AVCodecContext* codec) { unknownFormat = codec->sample_fmt == AV_SAMPLE_FMT_NONE; }
  // Throws AudioContextException naming the stage that failed, when
  // nothing was decoded and a stage reported an error.
  void throwIfNothingDecoded(bool decodedNothing) const;
};

// Hands every frame the decoder can give right now to sink (the frame is
// unreferenced after each call). An error for one frame is noted and the
// next frame is asked for: with frame threading, a damaged frame's error
// arrives here while later frames are still waiting.
template <class Sink>
void receiveFrames(AVCodecContext* codec, AVFrame* received, DecodeErrors& errors, Sink&& sink) {
  // Bounds the loop should a decoder keep answering with errors.
  constexpr int kMaxConsecutiveErrors = 256;
  int consecutiveErrors = 0;
  while (true) {
    const int got = avcodec_receive_frame(codec, received);
    if (got == 0) {
      consecutiveErrors = 0;
      sink(received);
      av_frame_unref(received);
      continue;
    }
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    throwIfOutOfMemory(got);
    errors.noteDecoder(got);
    if (++consecutiveErrors >= kMaxConsecutiveErrors) return;
  }
}

// Sends one packet and takes every frame it releases. A packet the decoder
// refuses is dropped (and noted); decoding goes on with the next.
template <class Sink>
void decodePacket(AVCodecContext* codec, const AVPacket* packet, AVFrame* received, DecodeErrors& errors,
                  Sink&& sink) {
  int sent = avcodec_send_packet(codec, packet);
  if (sent == AVERROR(EAGAIN)) {
    receiveFrames(codec, received, errors, sink);
    sent = avcodec_send_packet(codec, packet);
  }
  throwIfOutOfMemory(sent);
  if (sent < 0 && sent != AVERROR_EOF) errors.noteDecoder(sent);
  receiveFrames(codec, received, errors, sink);
}

// Ends the stream and takes every frame the decoder still holds. The drain
// runs whatever the end-of-stream send answered: a frame-threaded decoder
// reports an earlier frame's error there while frames are still buffered.
template <class Sink>
void drainDecoder(AVCodecContext* codec, AVFrame* received, DecodeErrors& errors, Sink&& sink) {
  const int sent = avcodec_send_packet(codec, nullptr);
  throwIfOutOfMemory(sent);
  if (sent < 0 && sent != AVERROR_EOF) errors.noteDecoder(sent);
  receiveFrames(codec, received, errors, sink);
}

// One decoded frame on its way from the decoder thread to the consumer.
struct DecodedFrame {
  AVFrame* frame = nullptr;  // owned by whoever holds the record
  int64_t byteOffset = 0;    // position of the packet that released it (-1: unknown)
  int32_t byteLength = 0;    // size of that packet
  bool flushed = false;      // drained from the decoder after the last packet; offset and size are 0
};

// The three-thread decoding pipeline of the frame index scan and the packet
// decoder: the calling thread reads packets into a
// packet queue, a decoder thread alone uses the codec context and turns them
// into frames in a frame queue, and a consumer thread takes the frames. Each
// queue has its own mutex and condition variables; its finished flag is set
// under that mutex before the notification, so a waiter cannot miss it. A
// thread that finds its queue empty is woken once a batch of items has
// queued up or the queue is finished, not for every item.
//
// Each queue holds a bounded number of items: a producer that finds it full
// waits until the consumer has taken half. Unbounded, a reader ran through
// the whole file ahead of the decoder and a decoder ahead of a slower
// consumer, every packet and frame in fresh memory that had to be faulted
// in; bounded, the few buffers in flight are used again while still in
// the cache. The packet and frame records themselves go back to their
// producer for reuse. Both threads are joined before run() returns.
class DecodePipeline {
 public:
  enum class PacketAction {
    Skip,          // drop this packet, keep reading
    Queue,         // hand it to the decoder, keep reading
    QueueAndStop,  // hand it to the decoder, then stop reading
    Stop,          // drop it and stop reading
  };

  DecodePipeline(AVFormatContext* formatContext, AVCodecContext* codecContext);
  ~DecodePipeline();

  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  // Calling thread: starts the decoder thread, then a thread running
  // consume(); reads every packet of the input through admit (called on this
  // thread, for packets of every stream). Returns when both threads have
  // ended; rethrows the first exception either thread or admit raised (an
  // allocation failure as AudioContextException naming it, whatever had
  // decoded), or the thread library's error when a thread cannot be started.
  void run(const std::function<PacketAction(const AVPacket&)>& admit, const std::function<void()>& consume);

  // Consumer thread: waits for the next usable frame and hands it over;
  // false once decoding has finished and the queue is empty. A consumer
  // that is done with the frame it was last given may pass it as spent
  // (unreferenced or not) for the decoder to use again; it is freed here
  // otherwise, and no longer the consumer's in either case.
  bool nextFrame(DecodedFrame& out, AVFrame* spent);
  bool nextFrame(DecodedFrame& out) { return nextFrame(out, nullptr); }

  // After run(): what the demuxer and decoder reported.
  const DecodeErrors& getErrors() const { return errors; }

 private:
  void readPackets(const std::function<PacketAction(const AVPacket&)>& admit);
  void decodePackets();
  void handOver(AVFrame* received, int64_t byteOffset, int32_t byteLength, bool flushed);
  void finishReading();
  void finishDecoding();
  void endConsumer();
  void fail(std::exception_ptr error);
  // Wakes a producer waiting for room, so that it sees a failure or the end
  // of its consumer.
  void wakeProducers();

  AVFormatContext* formatContext;
  AVCodecContext* codecContext;

  std::deque<AVPacket*> packetQueue;
  std::deque<DecodedFrame> frameQueue;
  std::mutex packetMutex;
  std::mutex frameMutex;
  std::condition_variable packetCondition;
  std::condition_variable frameCondition;
  // Signalled when a full queue has been taken down to half (or the pipeline
  // is ending); the reader waits on the first, the decoder on the second.
  std::condition_variable packetRoomCondition;
  std::condition_variable frameRoomCondition;
  bool readerWaiting = false;   // packet mutex
  bool decoderWaiting = false;  // frame mutex
  // Packet and frame records handed back for reuse, under their queue's mutex.
  std::vector<AVPacket*> sparePackets;
  std::vector<AVFrame*> spareFrames;
  // Decoder thread: the record its next frame goes in.
  AVFrame* nextRecord = nullptr;
  std::atomic<bool> readingFinished{false};
  std::atomic<bool> decodingFinished{false};

  // Set when any of the three threads fails: reading stops at the next packet.
  std::atomic<bool> failed{false};
  // Set when the consumer has ended: frames decoded after that are dropped
  // at once instead of piling up unread until the pipeline is destroyed.
  std::atomic<bool> consumerEnded{false};
  std::mutex errorMutex;
  std::exception_ptr firstError;
  // Written by the reader (demuxer) and the decoder thread (decoder) each
  // alone; read once both have been joined.
  DecodeErrors errors;
};

}  // namespace amberlode
