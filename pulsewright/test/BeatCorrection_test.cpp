#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "BeatAnalysis.h"
#include "Logger.h"

namespace {

using Mixloom::BeatAnalysis;
using Mixloom::BeatList;

constexpr int kRate = 44100;
constexpr int kHop = 441;

// A track at 100 envelope frames per second. A confirmed beat has an onset
// spike on its own frame and a click there in the audio; a plain beat has
// neither. Times are whole frames, so a confirmed beat keeps its time.
struct Track {
  std::vector<double> times;
  Eigen::VectorXd envelope;
  Eigen::VectorXd audio;

  explicit Track(double seconds)
      : envelope(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(seconds * 100))),
        audio(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(seconds * kRate))) {}

  void confirmed(int frame, double click = 1.0) {
    times.push_back(frame / 100.0);
    envelope[frame] = 1.0;
    audio[static_cast<Eigen::Index>(frame) * kHop] = click;
  }
  void plain(int frame) { times.push_back(frame / 100.0); }
  void confirmed_every(int from, int to, int step) {
    for (int f = from; f <= to; f += step) confirmed(f);
  }
  BeatList correct() const { return BeatAnalysis::correctBeats(audio, times, kRate, envelope, kHop); }
};

struct Expected {
  double time;
  const char* type;
};

void expect_beats(const BeatList& beats, const std::vector<Expected>& expected, const std::string& name) {
  ASSERT_EQ(beats.size(), expected.size()) << name;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i]->time, expected[i].time, 1e-9) << name << " beat " << i;
    EXPECT_EQ(beats[i]->type, expected[i].type) << name << " beat " << i;
  }
}

// The evenly spaced beats from..to (frames) of one type, then `extra`.
std::vector<Expected> grid(int from, int to, int step, const char* type) {
  std::vector<Expected> beats;
  for (int f = from; f <= to; f += step) beats.push_back({f / 100.0, type});
  return beats;
}

std::vector<Expected> with_changes(std::vector<Expected> beats, const std::vector<Expected>& changes) {
  for (const Expected& change : changes) {
    const auto at = std::find_if(beats.begin(), beats.end(),
                                 [&](const Expected& b) { return std::abs(b.time - change.time) < 1e-9; });
    if (at != beats.end())
      at->type = change.type;
    else
      beats.push_back(change);
  }
  std::sort(beats.begin(), beats.end(), [](const Expected& a, const Expected& b) { return a.time < b.time; });
  return beats;
}

// Every track starts its confirmed beats off the grid through 0, so the
// head extension ends well clear of time 0.
TEST(BeatCorrection, RepairsRunsOfPlainBeats) {
  struct Case {
    const char* name;
    Track track;
    std::vector<Expected> expected;
  };
  std::vector<Case> cases;
  const std::vector<Expected> ends = {{0.2, "tail"}, {0.7, "tail"}, {14.7, "tail"}};
  {
    // Midpoint: before ends 9.2, 9.7 and next is 10.7, so the gap is two
    // intervals; the plain beat at 10.4 moves to 10.2.
    Track t(15.0);
    t.confirmed_every(70, 970, 50);
    t.plain(1040);
    t.confirmed_every(1070, 1470, 50);
    auto changes = ends;
    changes.push_back({10.2, "realigned"});
    cases.push_back({"midpoint", t, with_changes(grid(20, 1470, 50, "peak"), changes)});
  }
  {
    // Thirds: the spacing is 0.3 and the gap 9.45..10.35 holds three
    // intervals; the plain beat at 9.85 gives way to 9.75 and 10.05.
    Track t(15.3);
    t.confirmed_every(45, 945, 30);
    t.plain(985);
    t.confirmed_every(1035, 1515, 30);
    const std::vector<Expected> changes = {
        {0.15, "tail"}, {0.45, "tail"}, {15.15, "tail"}, {9.75, "realigned"}, {10.05, "realigned"}};
    cases.push_back({"thirds", t, with_changes(grid(15, 1515, 30, "peak"), changes)});
  }
  {
    // A short run of three between 10.2 and 12.2 goes to 10.7, 11.2, 11.7.
    Track t(15.0);
    t.confirmed_every(70, 1020, 50);
    for (int f : {1060, 1130, 1180}) t.plain(f);
    t.confirmed_every(1220, 1470, 50);
    auto changes = ends;
    for (double r : {10.7, 11.2, 11.7}) changes.push_back({r, "realigned"});
    cases.push_back({"short run", t, with_changes(grid(20, 1470, 50, "peak"), changes)});
  }
  {
    // A long run of five between 9.2 and 13.2 is rebuilt at 120 BPM: seven
    // beats 9.7 .. 12.7, whatever the run held.
    Track t(15.0);
    t.confirmed_every(70, 920, 50);
    for (int f : {990, 1060, 1140, 1210, 1250}) t.plain(f);
    t.confirmed_every(1320, 1470, 50);
    auto changes = ends;
    for (int f = 970; f <= 1270; f += 50) changes.push_back({f / 100.0, "realigned"});
    cases.push_back({"long run", t, with_changes(grid(20, 1470, 50, "peak"), changes)});
  }
  {
    // A lone confirmed beat between two plain ones is demoted, and the three
    // then form a short run; a click below 0.4 of full scale confirms nothing.
    Track t(15.0);
    t.confirmed_every(70, 970, 50);
    t.plain(1020);
    t.confirmed(1070);
    t.plain(1120);
    t.confirmed_every(1170, 1320, 50);
    t.confirmed(1370, 0.3);
    t.confirmed_every(1420, 1470, 50);
    auto changes = ends;
    for (double r : {10.2, 10.7, 11.2, 13.7}) changes.push_back({r, "realigned"});
    cases.push_back({"demoted peak and quiet click", t, with_changes(grid(20, 1470, 50, "peak"), changes)});
  }
  for (const Case& c : cases) expect_beats(c.track.correct(), c.expected, c.name);
}

TEST(BeatCorrection, ExtendsTheGridToBothEnds) {
  // Plain beats before 1.3 s and after 170.3 s are replaced by grids of the
  // confirmed spacing, 0.5 s: down to 0.3 s, and from the last window's
  // second-to-last beat (169.8) up to 179.8 s of 180 s.
  Track t(180.0);
  for (int f : {37, 81}) t.plain(f);
  t.confirmed_every(130, 17030, 50);
  for (int f : {17093, 17210}) t.plain(f);
  std::vector<Expected> expected = grid(30, 17980, 50, "peak");
  for (Expected& e : expected)
    if (e.time < 1.3 + 1e-9 || e.time > 170.3 - 1e-9) e.type = "tail";
  expect_beats(t.correct(), expected, "both ends");
}

TEST(BeatCorrection, WithoutConfirmedWindowsNothingIsExtendedOrLost) {
  struct Case {
    const char* name;
    Eigen::VectorXd audio;
  };
  Track t(20.0);
  t.confirmed_every(50, 1950, 50);
  const std::vector<Case> cases = {
      {"silent audio", Eigen::VectorXd::Zero(t.audio.size())},
      {"no audio", Eigen::VectorXd()},
  };
  for (const Case& c : cases) {
    const BeatList beats = BeatAnalysis::correctBeats(c.audio, t.times, kRate, t.envelope, kHop);
    expect_beats(beats, grid(50, 1950, 50, "beat"), c.name);
    for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i]->index, static_cast<int>(i)) << c.name;
  }
  EXPECT_TRUE(BeatAnalysis::correctBeats(t.audio, {}, kRate, t.envelope, kHop).empty());
  // No envelope at all: every search window is empty and no beat moves.
  const BeatList unmoved = BeatAnalysis::correctBeats(t.audio, t.times, kRate, Eigen::VectorXd(), kHop);
  expect_beats(unmoved, grid(50, 1950, 50, "beat"), "no envelope");
}

TEST(BeatCorrection, UnevenBeatsMoveAtMostSixMillisecondsInTheFinalSmoothing) {
  Track t(30.0);
  for (int f = 50, k = 0; f < 2900; f += 47 + (k++ % 3) * 3) t.confirmed(f);
  const BeatList beats = t.correct();
  ASSERT_FALSE(beats.empty());
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LE(beats[i - 1]->time, beats[i]->time);
  for (const auto& beat : beats) {
    if (beat->type != "peak") continue;
    EXPECT_LE(std::abs(beat->time - beat->initialTime), 0.006 + 1e-12);
  }
}

TEST(BeatCorrection, LogsOnsetDataOfPositions91To94) {
  Track t(60.0);
  t.confirmed_every(50, 5000, 50);
  const bool console = Logger::enableConsoleLogging;
  Logger::enableConsoleLogging = true;
  testing::internal::CaptureStdout();
  t.correct();
  const std::string out = testing::internal::GetCapturedStdout();
  Logger::enableConsoleLogging = console;
  for (const char* position : {"91", "92", "93", "94"})
    EXPECT_NE(out.find(std::string("Beat") + Colors::RESET + " " + Colors::YELLOW + position), std::string::npos)
        << out;
  EXPECT_EQ(out.find(std::string(Colors::YELLOW) + "95"), std::string::npos);
  EXPECT_NE(out.find("\t\tPeak"), std::string::npos);
}

}  // namespace
