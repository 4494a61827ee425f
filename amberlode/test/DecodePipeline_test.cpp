#include "DecodePipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
