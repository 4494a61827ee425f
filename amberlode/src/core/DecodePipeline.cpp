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

}  // namespace

DecodePipeline::DecodePipeline(AVFormatContext* formatContext, AVCodecContext* codecContext)
    : formatContext(formatContext), codecContext(codecContext) {}

DecodePipeline::~DecodePipeline() {
  for (AVPacket* packet : packetQueue) av_packet_free(&packet);
  for (DecodedFrame& item : frameQueue) av_frame_free(&item.frame);
}

void DecodePipeline::fail(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (!firstError) firstError = error;
  failed = true;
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
      consumerEnded = true;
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
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  // A read error ends reading like the end of the file: what was read
  // stands, and the error counts only if nothing decodes.
  while (!failed) {
    const int read = av_read_frame(formatContext, packet.get());
    if (read < 0) {
      throwIfOutOfMemory(read);
      errors.noteDemuxer(read);
      break;
    }
    const PacketAction action = admit(*packet);
    if (action == PacketAction::Queue || action == PacketAction::QueueAndStop) {
      PacketPtr queued(av_packet_alloc());
      if (!queued) throw std::bad_alloc();
      av_packet_move_ref(queued.get(), packet.get());
      size_t queuedCount = 0;
      {
        std::lock_guard<std::mutex> lock(packetMutex);
        packetQueue.push_back(queued.get());
        queued.release();
        queuedCount = packetQueue.size();
      }
      if (queuedCount == kWakeBatch) packetCondition.notify_one();
    }
    av_packet_unref(packet.get());
    if (action == PacketAction::Stop || action == PacketAction::QueueAndStop) break;
  }
}

void DecodePipeline::handOver(AVFrame* received, int64_t byteOffset, int32_t byteLength, bool flushed) {
  if (consumerEnded || !isUsableFrame(received)) {
    av_frame_unref(received);
    return;
  }
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) throw std::bad_alloc();
  av_frame_move_ref(frame, received);
  size_t queuedCount = 0;
  try {
    std::lock_guard<std::mutex> lock(frameMutex);
    frameQueue.push_back(DecodedFrame{frame, byteOffset, byteLength, flushed});
    queuedCount = frameQueue.size();
  } catch (...) {
    av_frame_free(&frame);
    throw;
  }
  if (queuedCount == kWakeBatch) frameCondition.notify_one();
}

void DecodePipeline::decodePackets() {
  AVFrame* received = av_frame_alloc();
  if (received == nullptr) throw std::bad_alloc();
  try {
    while (!failed) {
      AVPacket* packet = nullptr;
      {
        std::unique_lock<std::mutex> lock(packetMutex);
        if (packetQueue.empty()) {
          packetCondition.wait(lock, [this] { return packetQueue.size() >= kWakeBatch || readingFinished; });
        }
        if (packetQueue.empty()) break;
        packet = packetQueue.front();
        packetQueue.pop_front();
      }
      const int64_t byteOffset = packet->pos;
      const int32_t byteLength = packet->size;
      try {
        decodePacket(codecContext, packet, received, errors,
                     [&](AVFrame* frame) { handOver(frame, byteOffset, byteLength, false); });
      } catch (...) {
        av_packet_free(&packet);
        throw;
      }
      av_packet_free(&packet);
    }
    if (!failed) drainDecoder(codecContext, received, errors, [&](AVFrame* frame) { handOver(frame, 0, 0, true); });
  } catch (...) {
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

bool DecodePipeline::nextFrame(DecodedFrame& out) {
  std::unique_lock<std::mutex> lock(frameMutex);
  if (frameQueue.empty()) {
    frameCondition.wait(lock, [this] { return frameQueue.size() >= kWakeBatch || decodingFinished; });
  }
  if (frameQueue.empty()) return false;
  out = frameQueue.front();
  frameQueue.pop_front();
  return true;
}

}  // namespace amberlode
