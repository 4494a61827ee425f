/*
 * Tests the shared request handling of BaseStretchHandler through an echoing engine, then details
 * of the Rubberband and Elastique handlers and the trimming of reply channels. With the echo,
 * samples pass through unchanged, so differences in the replies come from the base class:
 * clamping, cutting into blocks and the closing empty reply. Ratios are recorded instead of
 * applied, which lets the stretch map tests read the blended values directly.
 */
#include <gtest/gtest.h>

#include <cmath>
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
    // The first channel's size serves for both, because fillSendBuffer appends the same count to
    // each. The buffers must already be allocated, as copy_n does not grow them.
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

  // This and the next three methods open protected parts of the base class to the tests, so a map
  // or a chunk size can be set without sending a request.
  void span(int32_t start, int32_t frames) { applyStretchMapSpan(start, frames); }
  void setMap(std::vector<StretchData> map) { stretchMap = std::move(map); }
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
  // At 44100 frames per second the span runs from 0.75 s to 1.25 s and the second entry starts
  // halfway, at 1 s, so 1.0 and 2.0 blend to 1.5.
  handler.span(33075, 22050);
  ASSERT_EQ(handler.ratios.size(), 1u);
  EXPECT_DOUBLE_EQ(handler.ratios[0].second, 1.5);
  // A gap before the entry would give w > 1 and a negative ratio.
  handler.setMap({entry(0, 1, 1.0), entry(3, 1, 4.0)});
  // The span lasts 1 s and the next entry starts at 3 s. An unlimited weight of 3 would give 3 * 1
  // - 2 * 4 = -5; held at 1, it leaves the first entry's ratio.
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
  // The first three rows are four times the chunk; 20000 would need 80000 but stays at 65536.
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
  // Reply 0 answers the initialize request and the last one is the empty end marker, so only the
  // audio blocks between them are added up.
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    EXPECT_FALSE(replies[i].lastBlock);
    total += replies[i].length;
  }
  // The shorter channel decides: 10000 left and 9000 right samples give 9000 frames, whatever
  // length the request states.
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
  // An unknown type gets no reply at all, not even the closing one.
  EXPECT_TRUE(replies.empty());
}

TEST(RubberbandStretchHandler, OptionsComeFromTheMapEntryAfterThePosition) {
  RubberbandStretchHandler handler([](EventDataOut) {});
  // With no map there is no entry to choose, so the fallback value is returned; the same value
  // comes back below for 5 s, past both entries.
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
  // Taken as 1 s, the position still has the entry at 1.2 s ahead of it. Taken as 1.5 s, both
  // entries would be behind and the fallback would apply.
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
  // 1000 frames fill one block of 512 and leave 488 waiting.
  EXPECT_EQ(handler.getPendingInputFrames(), 488);
  // Now 588 frames are waiting: one full block and 76 frames, which the final call pads with 436
  // more. The return value counts only the caller's 100.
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
    // Reserving before the assignment leaves spare capacity behind, as in the row with 4 samples
    // in room for 4096.
    reply.left.reserve(c.reserved);
    reply.left.assign(c.samples, 0.5f);
    reply.right = reply.left;
    fitChannelsToLength(reply);
    const size_t length = c.length > 0 ? static_cast<size_t>(c.length) : 0;
    for (const std::vector<float>* channel : {&reply.left, &reply.right}) {
      ASSERT_EQ(channel->size(), length) << c.length;
      // At most an eighth may stay spare: 125 for a length of 1000, so room for 1200 is too much,
      // and none for a length of 4.
      EXPECT_LE(channel->capacity() - length, length / 8) << c.length;
      // Samples missing from a short channel are filled with silence: length 5 with 3 samples ends
      // in two zeros.
      for (size_t i = 0; i < length; ++i) EXPECT_EQ((*channel)[i], i < c.samples ? 0.5f : 0.0f) << c.length;
    }
  }
}
