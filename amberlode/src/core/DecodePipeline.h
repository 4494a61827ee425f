#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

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

// One decoded frame on its way from the decoder thread to the consumer.
struct DecodedFrame {
  AVFrame* frame = nullptr;  // owned by whoever holds the record
  int64_t byteOffset = 0;    // position of the packet that released it (-1: unknown)
  int32_t byteLength = 0;    // size of that packet
  bool flushed = false;      // drained from the decoder after the last packet; offset and size are 0
};

// The three-thread decoding pipeline shared by the whole-file decoders and
// the other scanning decoders: the calling thread reads packets into an
// unbounded packet queue, a decoder thread alone uses the codec context and
// turns them into frames in an unbounded frame queue, and a consumer thread
// takes the frames. Each queue has its own mutex and condition variable; its
// finished flag is set under that mutex before the notification, so a waiter
// cannot miss it. A thread that finds its queue empty is woken once a batch
// of items has queued up or the queue is finished, not for every item.
// Both threads are joined before run() returns.
class DecodePipeline {
 public:
  enum class PacketAction {
    Skip,          // drop this packet, keep reading
    Queue,         // hand it to the decoder, keep reading
    QueueAndStop,  // hand it to the decoder, then stop reading
    Stop,          // drop it and stop reading
  };

  // channels: the decoder's channel count, for the usability test of frames.
  DecodePipeline(AVFormatContext* formatContext, AVCodecContext* codecContext, int channels);
  ~DecodePipeline();

  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  // Calling thread: starts the decoder thread, then a thread running
  // consume(); reads every packet of the input through admit (called on this
  // thread, for packets of every stream). Returns when both threads have
  // ended; rethrows the first exception either thread or admit raised, or the
  // thread library's error when a thread cannot be started.
  void run(const std::function<PacketAction(const AVPacket&)>& admit, const std::function<void()>& consume);

  // Consumer thread: waits for the next usable frame and hands it over;
  // false once decoding has finished and the queue is empty.
  bool nextFrame(DecodedFrame& out);

 private:
  void readPackets(const std::function<PacketAction(const AVPacket&)>& admit);
  void decodePackets();
  void handOver(AVFrame* received, int64_t byteOffset, int32_t byteLength, bool flushed);
  void finishReading();
  void finishDecoding();
  void fail(std::exception_ptr error);

  AVFormatContext* formatContext;
  AVCodecContext* codecContext;
  int channels;

  std::deque<AVPacket*> packetQueue;
  std::deque<DecodedFrame> frameQueue;
  std::mutex packetMutex;
  std::mutex frameMutex;
  std::condition_variable packetCondition;
  std::condition_variable frameCondition;
  std::atomic<bool> readingFinished{false};
  std::atomic<bool> decodingFinished{false};

  // Set when any of the three threads fails: reading stops at the next packet.
  std::atomic<bool> failed{false};
  // Set when the consumer has ended: frames decoded after that are dropped
  // at once instead of piling up unread until the pipeline is destroyed.
  std::atomic<bool> consumerEnded{false};
  std::mutex errorMutex;
  std::exception_ptr firstError;
};

}  // namespace amberlode
