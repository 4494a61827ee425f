#include "DecodePipeline.h"

#include <memory>
#include <new>
#include <string>
#include <thread>

#include "FrameResampling.h"
#include "Messages.h"

extern "C" {
#include <libavutil/error.h>
}

namespace amberlode {

namespace {

// A thread that found its queue empty sleeps until this many items are
// queued (or the queue is finished), instead of being woken for every
// packet or frame: one wake-up costs about as much as decoding a small
// frame, and the waiting side is usually the faster one.
constexpr size_t kWakeBatch = 16;

// The most packets and frames a queue holds before its producer waits for
// the consumer to take half of them: several wake batches, so that neither
// side waits on the other while both are running, and few enough that what
// is in flight stays in the cache.
constexpr size_t kMaxQueuedPackets = 8 * kWakeBatch;
constexpr size_t kMaxQueuedFrames = 4 * kWakeBatch;

}  // namespace

DecodePipeline::DecodePipeline(AVFormatContext* formatContext, AVCodecContext* codecContext)
    : formatContext(formatContext), codecContext(codecContext) {
  // Records in flight never outnumber a full queue and the one each side
  // holds, so handing one back never allocates.
  sparePackets.reserve(kMaxQueuedPackets + 2);
  spareFrames.reserve(kMaxQueuedFrames + 2);
}

DecodePipeline::~DecodePipeline() {
  for (AVPacket* packet : packetQueue) av_packet_free(&packet);
  for (AVPacket* packet : sparePackets) av_packet_free(&packet);
  for (DecodedFrame& item : frameQueue) av_frame_free(&item.frame);
  for (AVFrame* frame : spareFrames) av_frame_free(&frame);
  av_frame_free(&nextRecord);
}

void DecodePipeline::fail(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!firstError) firstError = error;
    failed = true;
  }
  wakeProducers();
}

void DecodePipeline::wakeProducers() {
  {
    std::lock_guard<std::mutex> lock(packetMutex);
  }
  packetRoomCondition.notify_one();
  {
    std::lock_guard<std::mutex> lock(frameMutex);
  }
  frameRoomCondition.notify_one();
}

void DecodePipeline::endConsumer() {
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    consumerEnded = true;
  }
  frameRoomCondition.notify_one();
}

void DecodePipeline::finishReading() {
  {
    std::lock_guard<std::mutex> lock(packetMutex);
    readingFinished = true;
  }
  packetCondition.notify_one();
}

void DecodePipeline::finishDecoding() {
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    decodingFinished = true;
  }
  frameCondition.notify_one();
}

void DecodePipeline::run(const std::function<PacketAction(const AVPacket&)>& admit,
                         const std::function<void()>& consume) {
  errors.noteStream(codecContext);
  std::thread decoder([this] {
    try {
      decodePackets();
    } catch (...) {
      fail(std::current_exception());
    }
  });
  std::thread consumer;
  try {
    consumer = std::thread([this, &consume] {
      try {
        consume();
      } catch (...) {
        fail(std::current_exception());
      }
      endConsumer();
    });
  } catch (...) {
    finishReading();
    decoder.join();
    finishDecoding();
    throw;
  }

  try {
    readPackets(admit);
  } catch (...) {
    fail(std::current_exception());
  }
  finishReading();
  decoder.join();
  finishDecoding();
  consumer.join();

  if (!firstError) return;
  try {
    std::rethrow_exception(firstError);
  } catch (const std::bad_alloc& error) {
    throw AudioContextException(texts::outOfMemory(error.what()));
  }
}

void DecodePipeline::readPackets(const std::function<PacketAction(const AVPacket&)>& admit) {
  // Read into a record that can be queued as it is; a skipped packet leaves
  // it for the next read.
  PacketPtr packet;
  // A read error ends reading like the end of the file: what was read
  // stands, and the error counts only if nothing decodes.
  while (!failed) {
    if (!packet) {
      {
        std::lock_guard<std::mutex> lock(packetMutex);
        if (!sparePackets.empty()) {
          packet.reset(sparePackets.back());
          sparePackets.pop_back();
        }
      }
      if (!packet) packet.reset(av_packet_alloc());
      if (!packet) throw std::bad_alloc();
      // A record comes back still holding the packet it carried: its
      // buffers are freed here, on the thread that allocated them, where
      // the allocator's per-thread cache takes them back without a lock.
      av_packet_unref(packet.get());
    }
    const int read = av_read_frame(formatContext, packet.get());
    if (read < 0) {
      throwIfOutOfMemory(read);
      errors.noteDemuxer(read);
      break;
    }
    const PacketAction action = admit(*packet);
    if (action == PacketAction::Queue || action == PacketAction::QueueAndStop) {
      size_t queuedCount = 0;
      {
        std::unique_lock<std::mutex> lock(packetMutex);
        if (packetQueue.size() >= kMaxQueuedPackets) {
          readerWaiting = true;
          packetRoomCondition.wait(lock, [this] { return packetQueue.size() <= kMaxQueuedPackets / 2 || failed; });
          readerWaiting = false;
        }
        packetQueue.push_back(packet.get());
        packet.release();
        queuedCount = packetQueue.size();
      }
      if (queuedCount == kWakeBatch) packetCondition.notify_one();
    } else {
      av_packet_unref(packet.get());
    }
    if (action == PacketAction::Stop || action == PacketAction::QueueAndStop) break;
  }
}

void DecodePipeline::handOver(AVFrame* received, int64_t byteOffset, int32_t byteLength, bool flushed) {
  if (consumerEnded || !isUsableFrame(received)) {
    av_frame_unref(received);
    return;
  }
  // The record comes back from the consumer still holding the frame it
  // carried: its buffers are let go here, outside the lock and on the
  // thread that allocated them.
  if (nextRecord == nullptr) {
    std::lock_guard<std::mutex> lock(frameMutex);
    if (!spareFrames.empty()) {
      nextRecord = spareFrames.back();
      spareFrames.pop_back();
    }
  }
  if (nextRecord == nullptr) nextRecord = av_frame_alloc();
  if (nextRecord == nullptr) throw std::bad_alloc();
  av_frame_unref(nextRecord);
  av_frame_move_ref(nextRecord, received);
  size_t queuedCount = 0;
  {
    std::unique_lock<std::mutex> lock(frameMutex);
    if (frameQueue.size() >= kMaxQueuedFrames) {
      decoderWaiting = true;
      frameRoomCondition.wait(lock,
                              [this] { return frameQueue.size() <= kMaxQueuedFrames / 2 || consumerEnded || failed; });
      decoderWaiting = false;
    }
    if (consumerEnded || failed) {
      lock.unlock();
      av_frame_unref(nextRecord);
      return;
    }
    frameQueue.push_back(DecodedFrame{nextRecord, byteOffset, byteLength, flushed});
    nextRecord = nullptr;
    queuedCount = frameQueue.size();
    // The next frame's record, taken while the lock is held anyway.
    if (!spareFrames.empty()) {
      nextRecord = spareFrames.back();
      spareFrames.pop_back();
    }
  }
  if (queuedCount == kWakeBatch) frameCondition.notify_one();
}

void DecodePipeline::decodePackets() {
  AVFrame* received = av_frame_alloc();
  if (received == nullptr) throw std::bad_alloc();
  // The packet last decoded, handed back to the reader (which frees its
  // buffers) when the next one is taken.
  AVPacket* spent = nullptr;
  try {
    while (!failed) {
      AVPacket* packet = nullptr;
      bool wakeReader = false;
      {
        std::unique_lock<std::mutex> lock(packetMutex);
        if (spent != nullptr) {
          sparePackets.push_back(spent);
          spent = nullptr;
        }
        if (packetQueue.empty()) {
          packetCondition.wait(lock, [this] { return packetQueue.size() >= kWakeBatch || readingFinished; });
        }
        if (packetQueue.empty()) break;
        packet = packetQueue.front();
        packetQueue.pop_front();
        wakeReader = readerWaiting && packetQueue.size() == kMaxQueuedPackets / 2;
      }
      if (wakeReader) packetRoomCondition.notify_one();
      const int64_t byteOffset = packet->pos;
      const int32_t byteLength = packet->size;
      try {
        decodePacket(codecContext, packet, received, errors,
                     [&](AVFrame* frame) { handOver(frame, byteOffset, byteLength, false); });
      } catch (...) {
        av_packet_free(&packet);
        throw;
      }
      spent = packet;
    }
    av_packet_free(&spent);
    if (!failed) drainDecoder(codecContext, received, errors, [&](AVFrame* frame) { handOver(frame, 0, 0, true); });
  } catch (...) {
    av_packet_free(&spent);
    av_frame_free(&received);
    throw;
  }
  av_frame_free(&received);
}

void DecodeErrors::throwIfNothingDecoded(bool decodedNothing) const {
  if (!decodedNothing) return;
  char reason[AV_ERROR_MAX_STRING_SIZE] = {};
  if (decoder != 0) {
    av_strerror(decoder, reason, sizeof reason);
    throw AudioContextException(texts::decoderRejected(reason));
  }
  if (unknownFormat) throw AudioContextException(texts::kUnknownSampleFormat);
  if (demuxer != 0) {
    av_strerror(demuxer, reason, sizeof reason);
    throw AudioContextException(texts::demuxerFailedEarly(reason));
  }
}

bool DecodePipeline::nextFrame(DecodedFrame& out, AVFrame* spent) {
  bool wakeDecoder = false;
  {
    std::unique_lock<std::mutex> lock(frameMutex);
    if (spent != nullptr) {
      try {
        spareFrames.push_back(spent);
      } catch (...) {
        av_frame_free(&spent);
        throw;
      }
    }
    if (frameQueue.empty()) {
      frameCondition.wait(lock, [this] { return frameQueue.size() >= kWakeBatch || decodingFinished; });
    }
    if (frameQueue.empty()) return false;
    out = frameQueue.front();
    frameQueue.pop_front();
    wakeDecoder = decoderWaiting && frameQueue.size() == kMaxQueuedFrames / 2;
  }
  if (wakeDecoder) frameRoomCondition.notify_one();
  return true;
}

}  // namespace amberlode
