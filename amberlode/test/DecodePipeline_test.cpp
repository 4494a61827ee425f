#include "DecodePipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "AudioBase.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;
using Action = DecodePipeline::PacketAction;

namespace {

// An opened input whose contexts a pipeline can run on.
class Input : public AudioBase {
 public:
  Input(const std::string& path, int threads) : AudioBase(path, threads) {}
  AVFormatContext* format() { return formatContext; }
  AVCodecContext* codec() { return codecContext; }
};

struct Seen {
  int frames = 0;
  int flushed = 0;
  int64_t samples = 0;
  bool positionsConsistent = true;
};

// Consumes every frame, noting what came through.
Seen drain(DecodePipeline& pipeline) {
  Seen seen;
  DecodedFrame item;
  while (pipeline.nextFrame(item)) {
    ++seen.frames;
    seen.samples += item.frame->nb_samples;
    if (item.flushed) {
      ++seen.flushed;
      seen.positionsConsistent &= item.byteOffset == 0 && item.byteLength == 0;
    } else {
      seen.positionsConsistent &= item.byteOffset >= 0 && item.byteLength > 0;
    }
    av_frame_free(&item.frame);
  }
  return seen;
}

}  // namespace

TEST(DecodePipeline, EveryFrameReachesTheConsumerOnce) {
  for (int threads : {1, 0}) {  // single-threaded, and frame threads that hold frames back until the drain
    SCOPED_TRACE(threads);
    Input input(fixture("stereo_44100.flac"), threads);
    const int stream = bestAudioStream(input.format());
    DecodePipeline pipeline(input.format(), input.codec());
    Seen seen;
    pipeline.run([&](const AVPacket& p) { return p.stream_index == stream ? Action::Queue : Action::Skip; },
                 [&] { seen = drain(pipeline); });
    EXPECT_EQ(seen.samples, 3 * 44100);
    EXPECT_TRUE(seen.positionsConsistent);
    if (threads == 1) {
      EXPECT_EQ(seen.flushed, 0);
    }
  }
}

TEST(DecodePipeline, ReadingStopsWhereAdmitSaysSo) {
  Input input(fixture("stereo_44100_s16.wav"), 1);
  DecodePipeline pipeline(input.format(), input.codec());
  int admitted = 0;
  Seen seen;
  pipeline.run([&](const AVPacket&) { return ++admitted == 3 ? Action::QueueAndStop : Action::Queue; },
               [&] { seen = drain(pipeline); });
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(seen.frames, 3);

  Input again(fixture("stereo_44100_s16.wav"), 1);
  DecodePipeline stopped(again.format(), again.codec());
  stopped.run([](const AVPacket&) { return Action::Stop; }, [&] { seen = drain(stopped); });
  EXPECT_EQ(seen.frames, 0);
}

TEST(DecodePipeline, AFailingThreadEndsThePipelineAndRethrows) {
  struct Case {
    const char* name;
    bool consumerThrows;
  } cases[] = {{"consumer", true}, {"reader", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input(fixture("stereo_44100.mp3"), 0);
    DecodePipeline pipeline(input.format(), input.codec());
    int packets = 0;
    try {
      pipeline.run(
          [&](const AVPacket&) {
            if (!c.consumerThrows && ++packets == 10) throw std::runtime_error("reader failed");
            return Action::Queue;
          },
          [&] {
            DecodedFrame item;
            int frames = 0;
            while (pipeline.nextFrame(item)) {
              av_frame_free(&item.frame);
              if (c.consumerThrows && ++frames == 5) throw std::runtime_error("consumer failed");
            }
          });
      ADD_FAILURE() << "run returned normally";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.name) + " failed");
    }
  }
}

namespace {

// What a consumer saw of a long input: frames, samples and a checksum over
// the samples of the first plane, so that reused frame records are shown to
// carry each frame's own samples.
struct Digest {
  int frames = 0;
  int64_t samples = 0;
  uint64_t checksum = 0;
};

void addFrame(Digest& digest, const AVFrame* frame) {
  ++digest.frames;
  digest.samples += frame->nb_samples;
  const int bytes = frame->nb_samples * av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) *
                    (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) ? 1 : frame->ch_layout.nb_channels);
  for (int i = 0; i < bytes; ++i) digest.checksum = digest.checksum * 1099511628211ULL + frame->extended_data[0][i];
}

}  // namespace

// The queues hold a bounded number of packets and frames, and frame records
// go back to the decoder: a consumer far slower than the decoder, one that
// hands every frame back and one that stops after the first all end, and
// the first two see the same frames as one that frees each frame itself.
TEST(DecodePipeline, BoundedQueuesLoseNothingAndNeverHang) {
  enum class Consumer { Frees, HandsBack, Slow, StopsAtOnce };
  const char* const files[] = {"long_44100.mp3", "long_44100.flac"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    Digest digests[4];
    for (Consumer kind : {Consumer::Frees, Consumer::HandsBack, Consumer::Slow, Consumer::StopsAtOnce}) {
      SCOPED_TRACE(static_cast<int>(kind));
      Input input(fixture(file), 1);
      const int stream = bestAudioStream(input.format());
      DecodePipeline pipeline(input.format(), input.codec());
      Digest& digest = digests[static_cast<int>(kind)];
      int packets = 0;
      pipeline.run(
          [&](const AVPacket& p) {
            ++packets;
            return p.stream_index == stream ? Action::Queue : Action::Skip;
          },
          [&] {
            DecodedFrame item;
            AVFrame* spent = nullptr;
            while (pipeline.nextFrame(item, spent)) {
              spent = nullptr;
              addFrame(digest, item.frame);
              if (kind == Consumer::StopsAtOnce) {
                av_frame_free(&item.frame);
                return;
              }
              if (kind == Consumer::Slow && digest.frames < 200) std::this_thread::sleep_for(std::chrono::microseconds(500));
              if (kind == Consumer::Frees) {
                av_frame_free(&item.frame);
              } else {
                spent = item.frame;
              }
            }
          });
      // Far more than a queue holds, so that every bound was reached.
      EXPECT_GT(packets, 200);
    }
    EXPECT_GT(digests[0].frames, 200);
    for (int kind : {1, 2}) {
      EXPECT_EQ(digests[kind].frames, digests[0].frames);
      EXPECT_EQ(digests[kind].samples, digests[0].samples);
      EXPECT_EQ(digests[kind].checksum, digests[0].checksum);
    }
    EXPECT_EQ(digests[3].frames, 1);
  }
}
