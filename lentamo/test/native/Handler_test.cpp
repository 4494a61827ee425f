#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "BaseStretchHandler.h"
#include "ElastiqueStretchHandler.h"
#include "RubberbandStretchHandler.h"
#include "TempFolder.h"

namespace {

::testing::Environment* const kTemp =
    ::testing::AddGlobalTestEnvironment(new mixloom_test::TempWorkingFolder("lentamo-native"));

// An engine that copies input to output, except for scripted samples, and
// records the ratios it is given.
class EchoHandler : public BaseStretchHandler {
 public:
  using BaseStretchHandler::BaseStretchHandler;
  int fillReceiveBuffer(bool) override {
    const int n = std::min<int>(static_cast<int>(queued[0].size()), samplesRequired);
    for (int c = 0; c < 2; ++c) {
      std::copy_n(queued[c].begin(), n, receiveBuffers[c].begin());
      queued[c].erase(queued[c].begin(), queued[c].begin() + n);
    }
    return n;
  }
  int fillSendBuffer(const float* const* channels, unsigned count, bool) override {
    for (int c = 0; c < 2; ++c) queued[c].insert(queued[c].end(), channels[c], channels[c] + count);
    return static_cast<int>(count);
  }
  int getLatency() override { return 0; }
  void setPitchAndStretch(double pitch, double stretch) override { ratios.push_back({pitch, stretch}); }
  void reInitStretcher(int) override {
    stretcher = this;
    allocateBuffers();
  }
  void preProcessStretcher(EventDataIn) override {}
  void correctDrift(EventDataIn, int) override {}
  int fillPreFillBuffer(const float* const*, unsigned, float* const*) override { return 0; }

  void span(int32_t start, int32_t frames) { applyStretchMapSpan(start, frames); }
  void setMap(std::vector<StretchData> map) {
    stretchMap = std::move(map);
    indexMap();
  }
  void setRequired(int32_t n) { samplesRequired = n; }
  void allocate() { allocateBuffers(); }

  std::vector<float> queued[2];
  std::vector<std::pair<double, double>> ratios;
};

StretchData entry(double outputTime, double duration, double stretch, double pitch = 1.0) {
  return StretchData{outputTime, duration, outputTime, 1.0, 0, stretch, pitch};
}

}  // namespace

TEST(BaseStretchHandler, BlendsAcrossAnEntryStartWithTheWeightKeptInRange) {
  std::vector<EventDataOut> replies;
  EchoHandler handler([&](EventDataOut r) { replies.push_back(r); });
  handler.setMap({entry(0, 1, 1.0), entry(1, 1, 2.0)});
  handler.span(33075, 22050);
  ASSERT_EQ(handler.ratios.size(), 1u);
  EXPECT_DOUBLE_EQ(handler.ratios[0].second, 1.5);
  // A gap before the entry would give w > 1 and a negative ratio.
  handler.setMap({entry(0, 1, 1.0), entry(3, 1, 4.0)});
  handler.span(0, 44100);
  EXPECT_GT(handler.ratios.back().second, 0.0);
  EXPECT_DOUBLE_EQ(handler.ratios.back().second, 1.0);
  // An entry without input duration is never chosen; an empty map changes nothing.
  const size_t before = handler.ratios.size();
  handler.setMap({entry(0, 0, 3.0)});
  handler.span(0, 100);
  handler.setMap({});
  handler.span(0, 100);
  EXPECT_EQ(handler.ratios.size(), before);
}

TEST(BaseStretchHandler, BufferSizesFollowTheLargestChunk) {
  EchoHandler handler([](EventDataOut) {});
  for (auto [required, size] : std::vector<std::pair<int, size_t>>{
           {2048, 8192}, {4096, 16384}, {16384, 65536}, {20000, 65536}}) {
    handler.setRequired(required);
    handler.allocate();
    EXPECT_EQ(handler.workBufferSize(), size) << required;
  }
}

TEST(BaseStretchHandler, RepliesClampSamplesAndEndEachRequest) {
  std::vector<EventDataOut> replies;
  EchoHandler handler([&](EventDataOut r) { replies.push_back(r); });
  EventDataIn init;
  init.type = "initialize";
  init.sampleRate = 44100;
  init.workSequence = 3;
  handler.processRequest(init);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "initialized");
  EXPECT_EQ(replies[0].workSequence, 3);

  EventDataIn request;
  request.type = "audio-stretch-request";
  request.isFirstBeat = true;
  request.length = 20000;  // longer than the arrays: only their samples are used
  request.left.assign(10000, 0.25f);
  request.right.assign(9000, 0.25f);
  request.left[0] = 1.5f;
  request.right[0] = -2.0f;
  handler.processRequest(request);
  int total = 0;
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    EXPECT_FALSE(replies[i].lastBlock);
    total += replies[i].length;
  }
  EXPECT_EQ(total, 9000);
  EXPECT_EQ(replies[1].left[0], 1.0f);
  EXPECT_EQ(replies[1].right[0], -1.0f);
  EXPECT_TRUE(replies.back().lastBlock);
  EXPECT_EQ(replies.back().length, 0);
  EXPECT_EQ(replies.back().outputOffset, 9000);

  replies.clear();
  EventDataIn other;
  other.type = "something else";
  handler.processRequest(other);
  EXPECT_TRUE(replies.empty());
}

TEST(RubberbandStretchHandler, OptionsComeFromTheMapEntryAfterThePosition) {
  RubberbandStretchHandler handler([](EventDataOut) {});
  EXPECT_EQ(handler.optionsFor(0), 0x31212401u);
  EventDataIn init;
  init.type = "initialize";
  init.sampleRate = 44100;
  StretchData a = entry(0.5, 1, 1.0);
  a.repitchFlags = 0x200;
  StretchData b = entry(1.2, 1, 1.0);
  b.repitchFlags = 0x100;
  init.stretchMap = {a, b};
  handler.processRequest(init);
  EXPECT_EQ(handler.optionsFor(0), 0x10201u);
  EXPECT_EQ(handler.optionsFor(66150), 0x10101u);  // 1.5 s counts as 1 s
  EXPECT_EQ(handler.optionsFor(44100 * 5), 0x31212401u);
}

TEST(ElastiqueStretchHandler, QueuesInputInBlocksAndPadsTheFinalOne) {
  std::vector<EventDataOut> replies;
  ElastiqueStretchHandler handler([&](EventDataOut r) { replies.push_back(r); });
  handler.reInitStretcher(0);
  std::vector<float> left(1000, 0.1f), right(1000, 0.1f);
  const float* channels[2] = {left.data(), right.data()};
  EXPECT_EQ(handler.fillSendBuffer(channels, 1000, false), 1000);
  EXPECT_EQ(handler.getPendingInputFrames(), 488);
  EXPECT_EQ(handler.fillSendBuffer(channels, 100, true), 100);
  EXPECT_EQ(handler.getPendingInputFrames(), 0);
  EXPECT_EQ(handler.getSamplesRequired(), 512u);
}

TEST(StretchRecords, FittingARepliesChannelsLeavesExactlyItsLength) {
  struct Case {
    int32_t length;
    size_t samples;
    size_t reserved;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{4, 4, 4096}, Case{5, 3, 3}, Case{1000, 1200, 1200}, Case{-3, 2, 2}}) {
    EventDataOut reply;
    reply.length = c.length;
    reply.left.reserve(c.reserved);
    reply.left.assign(c.samples, 0.5f);
    reply.right = reply.left;
    fitChannelsToLength(reply);
    const size_t length = c.length > 0 ? static_cast<size_t>(c.length) : 0;
    for (const std::vector<float>* channel : {&reply.left, &reply.right}) {
      ASSERT_EQ(channel->size(), length) << c.length;
      EXPECT_LE(channel->capacity() - length, length / 8) << c.length;
      for (size_t i = 0; i < length; ++i) EXPECT_EQ((*channel)[i], i < c.samples ? 0.5f : 0.0f) << c.length;
    }
  }
}

namespace {

EventDataIn audioRequest(size_t frames, bool first, bool last, int32_t outputOffset = 0) {
  EventDataIn request;
  request.type = "audio-stretch-request";
  request.isFirstBeat = first;
  request.isLastBeat = last;
  request.outputOffset = outputOffset;
  request.length = static_cast<int32_t>(frames);
  request.left.assign(frames, 0.25f);
  request.right.assign(frames, 0.25f);
  return request;
}

EventDataIn mapMessage(std::vector<StretchData> map, int32_t rate = 44100) {
  EventDataIn message;
  message.type = "initialize";
  message.sampleRate = rate;
  message.stretchMap = std::move(map);
  return message;
}

// Consecutive entries of one second of input each.
std::vector<StretchData> segments(std::initializer_list<double> stretches) {
  std::vector<StretchData> map;
  double time = 0, outputTime = 0;
  for (double stretch : stretches) {
    map.push_back(StretchData{time, 1.0, outputTime, stretch, 0, stretch, 1.0});
    time += 1.0;
    outputTime += stretch;
  }
  return map;
}

}  // namespace

TEST(BaseStretchHandler, EveryRatioReachingTheEngineIsBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double given;
    double bounded;
  };
  const Case cases[] = {{1e4, 4.0}, {5000, 4.0}, {1e6, 4.0}, {5e4, 4.0}, {inf, 4.0}, {4.0, 4.0}, {1.5, 1.5},
                        {0.25, 0.25}, {0.1, 0.25}, {0.0, 0.25}, {-2.0, 0.25}, {-inf, 0.25}, {nan, 1.0}};
  for (const Case& c : cases) {
    // The same value as stretch and as pitch, through the span lookup the
    // pre-fill uses and through the input lookup of the audio path.
    EchoHandler handler([](EventDataOut) {});
    StretchData only{0, 10, 0, 10, 0, c.given, c.given};
    handler.processRequest(mapMessage({only}));
    handler.span(0, 4410);
    handler.processRequest(audioRequest(20000, true, true));
    ASSERT_FALSE(handler.ratios.empty()) << c.given;
    for (auto [pitch, stretch] : handler.ratios) {
      EXPECT_EQ(pitch, c.bounded) << c.given;
      // The drift factor (at most half a percent) never carries it out.
      EXPECT_GE(stretch, kMinRatio) << c.given;
      EXPECT_LE(stretch, kMaxRatio) << c.given;
      EXPECT_NEAR(stretch, c.bounded, c.bounded * 0.005 + 1e-12) << c.given;
    }
  }
}

TEST(BaseStretchHandler, TheMapIsReadAtTheInputPositionHandedToTheEngine) {
  EchoHandler handler([](EventDataOut) {});
  // Double length for the first second of input, half for the next: read
  // by the output delivered (here as much as went in) the first entry would
  // hold until 2 s of output.
  handler.processRequest(mapMessage(segments({2.0, 0.5})));
  EXPECT_DOUBLE_EQ(handler.mapOutputTime(0.5), 1.0);
  EXPECT_DOUBLE_EQ(handler.mapOutputTime(1.5), 2.25);
  EXPECT_DOUBLE_EQ(handler.mapInputTime(2.25), 1.5);
  EXPECT_DOUBLE_EQ(handler.mapInputTime(1.0), 0.5);
  EXPECT_DOUBLE_EQ(handler.mapOutputTime(3.0), 3.0);  // past the end the last entry's ratio goes on
  handler.processRequest(audioRequest(44100, true, false));
  EXPECT_NEAR(handler.getCurrentStretchRatio(), 2.0, 1e-9);
  // The next chunk starts at 1.0 s of input: the second entry's ratio.
  handler.processRequest(audioRequest(22050, false, false));
  EXPECT_NEAR(handler.getCurrentStretchRatio(), 0.5, 1e-9);
  // The drift correction's reference is the map's own output position:
  // 1.5 s of input sit at 2 + 0.5 × 0.5 = 2.25 s of output.
  EXPECT_DOUBLE_EQ(handler.getOutputOffsetExpected(), 99225.0);
  // A track that starts later starts at the map's input for its offset.
  handler.processRequest(audioRequest(4410, true, false, 88200));
  EXPECT_NEAR(handler.getCurrentStretchRatio(), 0.5, 1e-9);
}

TEST(BaseStretchHandler, ChunksCrossingAnEntryBlendByTheirInputShare) {
  // Chunks of 0.1 s; the engine's ratio may differ from the map's by the
  // drift factor, at most half a percent.
  struct Case {
    size_t firstBeat;  // frames of a first beat that shifts the chunk grid
    size_t chunk;      // the chunk looked at, counted over both beats
    double stretch;
  };
  const Case cases[] = {{4410, 9, 1.0}, {4410, 10, 2.0}, {2205, 10, 1.5}};
  for (const Case& c : cases) {
    EchoHandler handler([](EventDataOut) {});
    handler.setRequired(4410);
    handler.processRequest(mapMessage(segments({1.0, 2.0})));
    handler.processRequest(audioRequest(c.firstBeat, true, false));
    handler.processRequest(audioRequest(44100, false, false));
    ASSERT_GT(handler.ratios.size(), c.chunk);
    EXPECT_NEAR(handler.ratios[c.chunk].second, c.stretch, c.stretch * 0.005) << c.firstBeat << " " << c.chunk;
  }
}

TEST(BaseStretchHandler, NonFiniteInputSamplesBecomeSilence) {
  std::vector<EventDataOut> replies;
  EchoHandler handler([&](EventDataOut r) { replies.push_back(r); });
  EventDataIn request = audioRequest(1000, true, false);
  request.left[10] = std::numeric_limits<float>::quiet_NaN();
  request.right[20] = std::numeric_limits<float>::infinity();
  request.left[30] = -std::numeric_limits<float>::infinity();
  handler.processRequest(request);
  std::vector<float> left, right;
  for (const EventDataOut& r : replies) {
    left.insert(left.end(), r.left.begin(), r.left.end());
    right.insert(right.end(), r.right.begin(), r.right.end());
  }
  ASSERT_EQ(left.size(), 1000u);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i], (i == 10 || i == 30) ? 0.0f : 0.25f) << i;
    EXPECT_EQ(right[i], i == 20 ? 0.0f : 0.25f) << i;
  }
}

TEST(RubberbandStretchHandler, ARequestWhoseEngineCannotBeBuiltStillGetsItsClosingReply) {
  for (int32_t rate : {0, -44100}) {
    std::vector<EventDataOut> replies;
    RubberbandStretchHandler handler([&](EventDataOut r) { replies.push_back(r); });
    handler.processRequest(mapMessage({}, rate));
    replies.clear();
    EventDataIn request = audioRequest(4096, true, true);
    request.workSequence = 12;
    handler.processRequest(request);
    ASSERT_EQ(replies.size(), 1u) << rate;
    EXPECT_TRUE(replies[0].lastBlock);
    EXPECT_EQ(replies[0].length, 0);
    EXPECT_EQ(replies[0].workSequence, 12);
  }
}

TEST(RubberbandStretchHandler, TheOutputEndsExactlyWhereTheMapEnds) {
  struct Case {
    std::vector<StretchData> map;
    size_t frames;
  };
  const double up = std::pow(2.0, 3 / 12.0), down = std::pow(2.0, -3 / 12.0);
  const Case cases[] = {
      {segments({1.5}), 44100},
      {segments({0.5}), 44100},
      {segments({1.0, 1.5, 0.75, 1.2}), 4 * 44100},
      // Pitch changes, whose output frames are skipped or repeated.
      {{{0, 1, 0, 1, 0, 1, 1}, {1, 1, 1, 1.25, 0, 1.25, up}, {2, 1, 2.25, 1, 0, 1, down}}, 3 * 44100},
      // Changes in the last 50 and 10 ms of the track, either way.
      {{{0, 0.95, 0, 0.95, 0, 1, 1}, {0.95, 0.05, 0.95, 0.05, 0, 1, down}}, 44100},
      {{{0, 0.95, 0, 0.95, 0, 1, down}, {0.95, 0.05, 0.95, 0.05, 0, 1, 1}}, 44100},
      {{{0, 0.99, 0, 0.99, 0, 1, 1}, {0.99, 0.01, 0.99, 0.01, 0, 1, down}}, 44100},
      {{{0, 0.99, 0, 0.99, 0, 1, down}, {0.99, 0.01, 0.99, 0.01, 0, 1, 1}}, 44100},
      // A pitch other than 1 from the start, where the library's pad and delay differ.
      {{{0, 2, 0, 2, 0, 1, up}}, 2 * 44100},
      {{{0, 2, 0, 2.2, 0, 1.1, down}}, 2 * 44100},
      {{{0, 2, 0, 2, 0, 1, 1.05}}, 2 * 44100},
  };
  for (const Case& c : cases) {
    std::vector<EventDataOut> replies;
    RubberbandStretchHandler handler([&](EventDataOut r) { replies.push_back(r); });
    handler.processRequest(mapMessage(c.map));
    // Beats of 0.3 s, the last one shorter.
    const size_t beat = 13230;
    for (size_t at = 0; at < c.frames; at += beat) {
      const size_t n = std::min(beat, c.frames - at);
      const double outputTime = handler.mapOutputTime(at / 44100.0);
      handler.processRequest(audioRequest(n, at == 0, at + n >= c.frames, static_cast<int32_t>(std::lround(outputTime * 44100))));
    }
    int64_t delivered = 0;
    for (const EventDataOut& r : replies) delivered += r.length;
    const StretchData& last = c.map.back();
    const int64_t expected = std::lround((last.outputTime + last.outputDuration) * 44100);
    EXPECT_EQ(delivered - replies.back().startDelay, expected) << c.map.size() << " entries, " << c.frames;
    // The first reply starts startDelay frames before the first beat's
    // offset (0), so placing replies by their offsets reads the same track.
    const auto first = std::find_if(replies.begin(), replies.end(), [](const EventDataOut& r) { return r.length > 0; });
    ASSERT_NE(first, replies.end());
    EXPECT_EQ(first->outputOffset + first->startDelay, 0) << c.map.size() << " entries, " << c.frames;
  }
}

namespace {
// The map readings as a walk from the first entry, the way they read before
// the searches by halves: the reference the searches must agree with.
const StretchData* walkByInput(const std::vector<StretchData>& map, double time) {
  const StretchData* found = nullptr;
  for (const StretchData& e : map) {
    if (!(e.duration > 0)) continue;
    if (found == nullptr || e.time <= time) found = &e;
    if (e.time > time) break;
  }
  return found;
}

const StretchData* walkByOutput(const std::vector<StretchData>& map, double time) {
  const StretchData* found = nullptr;
  for (const StretchData& e : map) {
    if (!(e.duration > 0) || !(e.outputDuration > 0)) continue;
    if (found == nullptr || e.outputTime <= time) found = &e;
    if (e.outputTime > time) break;
  }
  return found;
}

const StretchData* walkSpan(const std::vector<StretchData>& map, double end) {
  for (const StretchData& e : map) {
    if (e.outputTime + e.outputDuration >= end && e.duration > 0) return &e;
  }
  return nullptr;
}
}  // namespace

TEST(BaseStretchHandler, TheMapSearchesByHalvesFindWhatAWalkFromTheFirstEntryFinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An even map of half-second beats, and maps a host may send: entries
  // without duration, out of order, overlapping, with times that are not
  // numbers, with gaps.
  std::vector<StretchData> even;
  double out = 0;
  for (int i = 0; i < 7200; ++i) {
    const double stretch = 0.8 + 0.45 * ((i * 37) % 100) / 100.0;
    even.push_back(StretchData{0.5 * i, 0.5, out, 0.5 * stretch, 0, stretch, 1.0 + 0.001 * (i % 50)});
    out += 0.5 * stretch;
  }
  const std::vector<std::vector<StretchData>> maps = {
      even,
      {{0, 0, 0, 1, 0, 2, 1}, {0, 1, 0, 1, 0, 1.5, 1}, {1, 0, 1, 0, 0, 3, 1}, {1, 1, 1, 2, 0, 2, 1}},
      {{2, 1, 2, 1, 0, 2, 1}, {0, 1, 0, 1, 0, 1.5, 1}, {5, 1, 6, 1, 0, 1.2, 1}, {3, 1, 3, 1, 0, 0.9, 1}},
      {{0, 1, 0, 3, 0, 3, 1}, {0.5, 1, 0.5, 1, 0, 1, 1}, {nan, 1, nan, 1, 0, 2, 1}, {2, 1, 4, 1, 0, 1, 1}},
      {{nan, 1, 0, nan, 0, 2, 1}, {1, 1, nan, 1, 0, 1.1, 1}, {4, 1, 9, 1, 0, 0.7, 1}},
      {{0, -1, 0, 1, 0, 2, 1}},
  };
  for (size_t m = 0; m < maps.size(); ++m) {
    EchoHandler handler([](EventDataOut) {});
    handler.setMap(maps[m]);
    const std::vector<StretchData>& map = maps[m];
    std::vector<double> times = {-1, nan, 1e9};
    for (double t = 0; t < 3700; t += (m == 0 ? 3.7 : 0.25)) times.push_back(t);
    for (const StretchData& e : map) {
      for (double x : {e.time, e.outputTime, e.outputTime + e.outputDuration}) times.push_back(x);
    }
    for (double t : times) {
      SCOPED_TRACE(::testing::Message() << "map " << m << " time " << t);
      const StretchData* in = walkByInput(map, t);
      const double expectedOut = in ? in->outputTime + (t - in->time) * (in->outputDuration / in->duration) : t;
      const StretchData* byOut = walkByOutput(map, t);
      const double expectedIn = byOut ? byOut->time + (t - byOut->outputTime) * (byOut->duration / byOut->outputDuration) : t;
      const double gotOut = handler.mapOutputTime(t), gotIn = handler.mapInputTime(t);
      EXPECT_TRUE(gotOut == expectedOut || (std::isnan(gotOut) && std::isnan(expectedOut)));
      EXPECT_TRUE(gotIn == expectedIn || (std::isnan(gotIn) && std::isnan(expectedIn)));
      // The span reading sets the found entry's ratios (a span of 0 does
      // not blend), or nothing at all when no entry reaches the span's end.
      const int32_t start = std::isfinite(t) && t >= 0 && t < 40000 ? static_cast<int32_t>(t * 44100) : 0;
      const StretchData* span = walkSpan(map, start / 44100.0);
      const size_t before = handler.ratios.size();
      handler.span(start, 0);
      ASSERT_EQ(handler.ratios.size(), before + (span ? 1 : 0));
      if (span) {
        EXPECT_DOUBLE_EQ(handler.ratios.back().second, boundRatio(span->stretchRatio));
      }
    }
  }
}
