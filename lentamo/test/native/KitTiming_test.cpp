// The kit handler judged by where beats land: a generated click track goes
// through ElastiqueStretchHandler beat by beat, the replies are laid out by
// their output offsets, and the clicks are found again by an onset detector
// of this file's own (a second difference, which a low tone hardly moves)
// on the input and on the output alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "ChildProcess.h"
#include "ElastiqueStretchHandler.h"
#include "StretchKit.h"
#include "TempFolder.h"

namespace {

::testing::Environment* const kTemp =
    ::testing::AddGlobalTestEnvironment(new mixloom_test::TempWorkingFolder("lentamo-kit-timing"));

constexpr int kRate = 44100;
constexpr int kClicks = 60;

struct Track {
  std::vector<float> samples;
  std::vector<long> clicks;  // where each click was written
};

// 60 clicks of 3 ms (a decaying 3 kHz burst) at uneven spacing, so they fall
// at every phase of the kit's blocks, over silence or over a 330 Hz tone.
Track clickTrack(double toneLevel) {
  Track track;
  track.samples.resize(static_cast<size_t>(kRate * 16.5));
  for (size_t n = 0; n < track.samples.size(); ++n) {
    track.samples[n] = static_cast<float>(toneLevel * std::sin(2 * M_PI * 330 * n / kRate));
  }
  for (int i = 0; i < kClicks; ++i) {
    const long at = std::lround((0.3 + i * 0.2573 + 0.011 * (i % 7)) * kRate);
    track.clicks.push_back(at);
    for (int k = 0; k < 132; ++k) {
      track.samples[at + k] += static_cast<float>(0.7 * std::sin(2 * M_PI * 3000 * k / kRate) * (1 - k / 132.0));
    }
  }
  return track;
}

struct Output {
  std::vector<float> samples;  // output frame j of the track at index j
  int64_t firstOffset = 0;     // outputOffset of the first delivered frame
  int64_t delivered = 0;       // frames delivered in all
  int32_t startDelay = 0;
  int64_t end = 0;             // outputOffset after the last delivered frame
  bool contiguous = true;
  int closings = 0;            // closing replies (lastBlock, no samples)
  bool finite = true;          // every delivered sample finite
};

// Feeds the source to a kit handler along `map` in beats of `beatFrames`,
// the first one at output offset `origin`, and lays the replies out from there.
Output stretch(const std::vector<float>& source, const std::vector<StretchData>& map, double ratio, int beatFrames,
               int32_t origin) {
  std::vector<EventDataOut> replies;
  ElastiqueStretchHandler handler([&](EventDataOut reply) { replies.push_back(std::move(reply)); });
  EventDataIn init;
  init.type = "initialize";
  init.sampleRate = kRate;
  init.stretchMap = map;
  handler.processRequest(init);
  const int beats = static_cast<int>((source.size() + beatFrames - 1) / beatFrames);
  double offset = origin;  // where the host puts each beat; wild ratios may send it anywhere
  for (int beat = 0; beat < beats; ++beat) {
    EventDataIn request;
    request.type = "audio-stretch-request";
    request.sampleRate = kRate;
    request.beatNr = beat;
    request.isFirstBeat = beat == 0;
    request.isLastBeat = beat == beats - 1;
    request.outputOffset = std::isfinite(offset) ? static_cast<int32_t>(std::clamp<double>(std::round(offset), INT32_MIN, INT32_MAX)) : 0;
    const size_t from = static_cast<size_t>(beat) * beatFrames;
    const size_t to = std::min(source.size(), from + beatFrames);
    request.left.assign(source.begin() + from, source.begin() + to);
    request.right = request.left;
    request.length = static_cast<int32_t>(to - from);
    handler.processRequest(request);
    offset += request.length * ratio;
  }
  Output out;
  bool first = true;
  for (const EventDataOut& reply : replies) {
    if (reply.type == "audio-stretch-reply" && reply.lastBlock && reply.length == 0) ++out.closings;
    for (int i = 0; i < reply.length; ++i) out.finite = out.finite && std::isfinite(reply.left[i]);
    if (reply.type != "audio-stretch-reply" || reply.length == 0) continue;
    if (first) {
      out.firstOffset = reply.outputOffset;
      out.startDelay = reply.startDelay;
      out.end = reply.outputOffset;
      first = false;
    }
    out.contiguous = out.contiguous && reply.outputOffset == out.end;
    out.delivered += reply.length;
    out.end = reply.outputOffset + reply.length;
    for (int i = 0; i < reply.length; ++i) {
      const int64_t at = reply.outputOffset + i - origin;
      if (at < 0) continue;
      if (out.samples.size() <= static_cast<size_t>(at)) out.samples.resize(at + 1, 0.0f);
      out.samples[at] = reply.left[i];
    }
  }
  return out;
}

// One map entry holding the ratios over the whole source.
Output stretch(const std::vector<float>& source, double ratio, double pitch, int beatFrames, int32_t origin) {
  const double seconds = static_cast<double>(source.size()) / kRate;
  return stretch(source, {StretchData{0, seconds, 0, seconds * ratio, 0, ratio, pitch}}, ratio, beatFrames, origin);
}

double secondDifference(const std::vector<float>& x, long n) {
  if (n < 2 || n >= static_cast<long>(x.size())) return 0.0;
  return std::fabs(x[n] - 2.0 * x[n - 1] + x[n - 2]);
}

// The onset near `around` (within 20 ms): the first frame whose second
// difference reaches half the strongest one there; -1 when nothing there is
// at least `floor` strong.
long onsetNear(const std::vector<float>& x, long around, double floor) {
  const long span = kRate / 50;
  double peak = 0;
  for (long n = around - span; n < around + span; ++n) peak = std::max(peak, secondDifference(x, n));
  if (peak < floor) return -1;
  for (long n = around - span; n < around + span; ++n) {
    if (secondDifference(x, n) >= 0.5 * peak) return n;
  }
  return -1;
}

}  // namespace

TEST(KitTiming, EveryClickLandsWhereTheRatioPutsItAndTheTrackEndsOnTheMapsLastFrame) {
  struct Case {
    double ratio;
    double pitch;
    double tone;
  };
  const double up = std::pow(2.0, 3 / 12.0), down = std::pow(2.0, -3 / 12.0);
  const std::vector<Case> cases = {
      {0.5, 1, 0},    {0.8, 1, 0},    {1.0, 1, 0},  {1.25, 1, 0},   {2.0, 1, 0},
      {0.5, 1, 0.2},  {0.8, 1, 0.2},  {1.0, 1, 0.2}, {1.25, 1, 0.2}, {2.0, 1, 0.2},
      {1.0, up, 0.2}, {1.0, down, 0.2}, {0.8, up, 0}, {1.25, down, 0},
      // A louder tone, where plain energy alone hardly tells the clicks.
      {0.5, 1, 0.45}, {2.0, 1, 0.45}, {0.8, up, 0.45},
      // A faint one, and the ends of the ratio range.
      {0.5, 1, 0.05}, {0.8, 1, 0.05}, {1.0, up, 0.05}, {1.0, down, 0.05},
      {0.25, 1, 0}, {0.25, 1, 0.05}, {0.25, 1, 0.2}, {4.0, 1, 0}, {4.0, 1, 0.05}, {4.0, 1, 0.2},
  };
  const int32_t origin = 44100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " pitch " << c.pitch << " tone " << c.tone);
    const Track track = clickTrack(c.tone);
    const Output out = stretch(track.samples, c.ratio, c.pitch, 20947, origin);
    const int64_t length = std::llround(track.samples.size() * c.ratio);

    // A consumer that drops startDelay frames and one that places frames by
    // their offsets see the same track, and it is exactly as long as the map.
    EXPECT_TRUE(out.contiguous);
    EXPECT_EQ(out.firstOffset + out.startDelay, origin);
    EXPECT_EQ(out.delivered - out.startDelay, length);
    EXPECT_EQ(out.end, origin + length);

    int lost = 0;
    double worst = 0, sum = 0;
    for (long written : track.clicks) {
      const long in = onsetNear(track.samples, written, 0.05);
      ASSERT_GE(in, 0);
      const long expected = std::lround(in * c.ratio);
      const long found = onsetNear(out.samples, expected, 0.02);
      if (found < 0) {
        ++lost;
        continue;
      }
      const double error = 1000.0 * (found - expected) / kRate;
      worst = std::max(worst, std::fabs(error));
      sum += error;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_LE(worst, 5.0);
    // Silence before each click must not shift it: the search's ties used
    // to push every segment 256 frames back.
    if (c.tone == 0 && lost == 0) {
      EXPECT_LT(std::fabs(sum / kClicks), 0.5);
    }
  }
}

TEST(KitTiming, TheOutputDoesNotDependOnHowTheTrackIsCutIntoBeats) {
  const Track track = clickTrack(0.2);
  for (double ratio : {0.8, 1.25}) {
    const Output whole = stretch(track.samples, ratio, 1.0, 22050, 0);
    const Output cut = stretch(track.samples, ratio, 1.0, 7919, 0);
    EXPECT_EQ(whole.samples, cut.samples) << ratio;
  }
}

TEST(KitTiming, APitchShiftLeavesTheToneWithinFiveCents) {
  // Frequency from interpolated rising zero crossings over the middle of the output.
  auto frequency = [](const std::vector<float>& x) {
    const size_t a = x.size() / 4, b = 3 * x.size() / 4;
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t n = a + 1; n < b; ++n) {
      if (x[n - 1] < 0 && x[n] >= 0) {
        const double at = (n - 1) + x[n - 1] / (x[n - 1] - x[n]);
        if (first < 0) first = at;
        last = at;
        ++crossings;
      }
    }
    return (crossings - 1) / ((last - first) / kRate);
  };
  std::vector<float> tone(kRate * 8);
  for (size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * n / kRate));
  for (double semitones : {-3.0, 3.0, 1.0}) {
    for (double ratio : {0.8, 1.0, 1.25}) {
      const double pitch = std::pow(2.0, semitones / 12);
      const Output out = stretch(tone, ratio, pitch, 22050, 0);
      const double cents = 1200 * std::log2(frequency(out.samples) / (440 * pitch));
      EXPECT_LT(std::fabs(cents), 5.0) << semitones << " semitones at " << ratio;
    }
  }
}

TEST(KitTiming, ANewRatioEveryBeatAndANewPitchEveryEightKeepEveryClickOnTheMapForMinutes) {
  // Three minutes of half-second beats over a quiet tone, a click 0.25 s
  // into each; a ratio of 0.8-1.25 every beat, a pitch of 0.9-1.1 every 8.
  constexpr int kBeat = kRate / 2, kBeats = 360;
  std::vector<float> source(static_cast<size_t>(kBeat) * kBeats);
  for (size_t n = 0; n < source.size(); ++n) source[n] = static_cast<float>(0.05 * std::sin(2 * M_PI * 220 * n / kRate));
  for (int b = 0; b < kBeats; ++b) {
    for (int k = 0; k < 132; ++k) {
      source[b * kBeat + kBeat / 2 + k] += static_cast<float>(0.7 * std::sin(2 * M_PI * 3000 * k / kRate) * (1 - k / 132.0));
    }
  }
  std::vector<StretchData> map;
  double outputTime = 0, pitch = 1;
  uint32_t seed = 12345;
  const auto next = [&] { seed = seed * 1664525u + 1013904223u; return (seed >> 8) / 16777216.0; };
  for (int b = 0; b < kBeats; ++b) {
    const double ratio = 0.8 + 0.45 * next();
    if (b % 8 == 0) pitch = 0.9 + 0.2 * next();
    map.push_back(StretchData{0.5 * b, 0.5, outputTime, 0.5 * ratio, 0, ratio, pitch});
    outputTime += 0.5 * ratio;
  }
  const Output out = stretch(source, map, 1.0, kBeat, 0);
  EXPECT_EQ(out.end, std::lround(outputTime * kRate));
  double worst = 0;
  for (int b = 0; b < kBeats; ++b) {
    const long in = onsetNear(source, b * kBeat + kBeat / 2, 0.05);
    ASSERT_GE(in, 0) << b;
    const StretchData& e = map[b];
    const long expected = std::lround((e.outputTime + (in / double(kRate) - e.time) * e.outputDuration / e.duration) * kRate);
    const long found = onsetNear(out.samples, expected, 0.02);
    ASSERT_GE(found, 0) << "beat " << b;
    worst = std::max(worst, 1000.0 * std::labs(found - expected) / kRate);
  }
  EXPECT_LE(worst, 0.5);
}

TEST(KitTiming, APitchChangeInMidTrackMovesNoBeat) {
  // Time ratio 1 throughout; the pitch steps from 1 to 1.25 after 8 s, where
  // the kit starts to resample.
  const Track track = clickTrack(0);
  const double seconds = static_cast<double>(track.samples.size()) / kRate;
  const std::vector<StretchData> map = {StretchData{0, 8, 0, 8, 0, 1.0, 1.0},
                                        StretchData{8, seconds - 8, 8, seconds - 8, 0, 1.0, 1.25}};
  const Output out = stretch(track.samples, map, 1.0, 22050, 0);
  EXPECT_EQ(out.end, static_cast<int64_t>(track.samples.size()));
  for (long written : track.clicks) {
    const long in = onsetNear(track.samples, written, 0.05);
    const long found = onsetNear(out.samples, in, 0.02);
    ASSERT_GE(found, 0) << written;
    EXPECT_LE(std::labs(found - in), kRate / 200) << written;
  }
}

// The four-segment map of the ratio-change tests, in input frames.
struct Segment {
  long from;
  double ratio;
};

std::vector<Segment> fourSegments(long grid) {
  return {{0, 1.0}, {4 * kRate / grid * grid, 1.5}, {8 * kRate / grid * grid, 0.75}, {12 * kRate / grid * grid, 1.2}};
}

long mapped(const std::vector<Segment>& map, long frames, long x) {
  double at = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    const long end = i + 1 < map.size() ? map[i + 1].from : frames;
    at += (std::min(x, end) - map[i].from) * map[i].ratio;
    if (x < end) break;
  }
  return std::lround(at);
}

// Every click of `track` in `output` within `tolerance` frames of where `map` puts it.
void expectClicksOnMap(const Track& track, const std::vector<Segment>& map, const std::vector<float>& output,
                       long tolerance) {
  for (long written : track.clicks) {
    const long in = onsetNear(track.samples, written, 0.05);
    const long expected = mapped(map, static_cast<long>(track.samples.size()), in);
    const long found = onsetNear(output, expected, 0.02);
    ASSERT_GE(found, 0) << written;
    EXPECT_LE(std::labs(found - expected), tolerance) << written << " found " << found << " expected " << expected;
  }
}

TEST(KitTiming, ARatioChangeAppliesFromTheNextFrameHandedIn) {
  // The kit alone, fed in blocks, its ratio changed between blocks on a
  // four-segment map; each click must land where the segments before it put it.
  using lentamo_kit::StretchKit;
  const Track track = clickTrack(0.2);
  StretchKit* kit = nullptr;
  ASSERT_EQ(StretchKit::CreateInstance(kit, 2, kRate, lentamo_kit::kStretchKitQuality, 0.05), 0);
  const int pre = kit->GetPreFramesNeeded();
  const long lead = kit->GetNumOfInitialUnusedFrames();
  std::vector<float> zeros(8192), outL(kit->GetMaxFramesNeeded()), outR(outL.size()), output;
  float* out[2] = {outL.data(), outR.data()};
  const float* roll[2] = {zeros.data(), zeros.data()};
  ASSERT_EQ(kit->PreFillData(roll, pre, out), pre);

  const long block = StretchKit::kBlock;
  const std::vector<Segment> map = fourSegments(block);
  const long frames = static_cast<long>(track.samples.size());
  size_t next = 0;
  auto feed = [&](const float* data, long n) {
    const float* channels[2] = {data, data};
    ASSERT_EQ(kit->ProcessData(channels, static_cast<int>(n)), 0);
    for (int steps = kit->GetNumOfProcessCalls(); steps > 0; --steps) ASSERT_EQ(kit->ProcessData(), 0);
    const int got = kit->GetProcessedData(out);
    output.insert(output.end(), outL.begin(), outL.begin() + got);
  };
  for (long done = 0; done < frames; done += block) {
    while (next < map.size() && map[next].from <= done) {
      float pitch = 1.0f;
      kit->SetStretchPitchQFactor(static_cast<float>(map[next++].ratio), pitch, true);
    }
    feed(track.samples.data() + done, std::min(block, frames - done));
  }
  for (int i = 0; i < 16; ++i) feed(zeros.data(), block);
  StretchKit::DestroyInstance(kit);
  output.erase(output.begin(), output.begin() + std::min<long>(lead, static_cast<long>(output.size())));

  expectClicksOnMap(track, map, output, kRate / 1000);
}

namespace {
// The handler's own steps, driven by hand, and what it drains.
class OpenKitHandler : public ElastiqueStretchHandler {
 public:
  using ElastiqueStretchHandler::ElastiqueStretchHandler;
  void drainInto(std::vector<float>& output) {
    for (int n = fillReceiveBuffer(false); n > 0; n = fillReceiveBuffer(false)) {
      output.insert(output.end(), receiveBuffers[0].begin(), receiveBuffers[0].begin() + n);
    }
  }
  int32_t lead() const { return startDelay; }
};
}  // namespace

TEST(KitTiming, TheHandlerHandsQueuedFramesOverBeforeARatioChange) {
  // Chunks of 300 frames leave up to 511 frames queued for the next
  // 512-frame block when the ratio changes; they came at the old ratio.
  const Track track = clickTrack(0.2);
  const long chunk = 300;
  const std::vector<Segment> map = fourSegments(chunk);
  OpenKitHandler handler([](EventDataOut) {});
  handler.reInitStretcher(0);
  EventDataIn first;
  first.type = "audio-stretch-request";
  handler.preProcessStretcher(first);
  std::vector<float> output;
  const long frames = static_cast<long>(track.samples.size());
  size_t next = 0;
  for (long done = 0; done < frames; done += chunk) {
    while (next < map.size() && map[next].from <= done) handler.setPitchAndStretch(1.0, map[next++].ratio);
    const float* channels[2] = {track.samples.data() + done, track.samples.data() + done};
    ASSERT_EQ(handler.fillSendBuffer(channels, static_cast<unsigned>(std::min(chunk, frames - done)), false),
              std::min(chunk, frames - done));
    handler.drainInto(output);
  }
  std::vector<float> silence(4096, 0.0f);
  const float* quiet[2] = {silence.data(), silence.data()};
  handler.fillSendBuffer(quiet, 4096, true);
  handler.drainInto(output);
  output.erase(output.begin(), output.begin() + handler.lead());
  expectClicksOnMap(track, map, output, kRate / 1000);
}

TEST(KitTiming, DamagedInputAndWildRatiosNeitherCrashNorHang) {
  // Each case in a child process with a time limit, so a crash or a hang is
  // a failure of its own. Every beat must still get its closing reply, and
  // finite input must give finite output whatever the ratios.
  struct Case {
    const char* name;
    double ratio;
    double pitch;
    bool damaged;
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (const Case& c : {Case{"non-finite and huge samples", 1.0, 1.0, true}, Case{"stretch 1e6", 1e6, 1.0, false},
                        Case{"stretch 1e-6", 1e-6, 1.0, false}, Case{"stretch NaN", nan, 1.0, false},
                        Case{"stretch infinite", inf, 1.0, false}, Case{"stretch -1", -1.0, 1.0, false},
                        Case{"pitch 1e6", 1.0, 1e6, false}, Case{"pitch 0", 1.0, 0.0, false},
                        Case{"pitch NaN", 1.0, nan, false}}) {
    const std::string failure = mixloom_test::runInChildProcess(
        [&]() -> std::string {
          Track track = clickTrack(0.2);
          track.samples.resize(kRate * 3);
          if (c.damaged) {
            track.samples[1000] = static_cast<float>(nan);
            track.samples[30000] = static_cast<float>(inf);
            track.samples[60000] = static_cast<float>(-inf);
            track.samples[90000] = 1e30f;
          }
          const int beat = 22050;
          const Output out = stretch(track.samples, c.ratio, c.pitch, beat, 0);
          const int beats = static_cast<int>((track.samples.size() + beat - 1) / beat);
          if (out.closings != beats) return "closing replies: " + std::to_string(out.closings);
          if (!c.damaged && !out.finite) return "non-finite output";
          return "";
        },
        std::chrono::seconds(30));
    EXPECT_EQ(failure, "") << c.name;
  }
}
