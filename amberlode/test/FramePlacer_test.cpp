#include "FramePlacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace amberlode;

namespace {

// Twelve frames at 48 kHz in a 1/48000 time base, the first trimmed to 648
// samples by a 312-sample start padding: entry i > 0 starts at
// 648 + 960 (i - 1), the last one ends at 11208. Entry 5 has no pts.
std::vector<AudioInformation::Frame> opusLikeIndex() {
  std::vector<AudioInformation::Frame> frames;
  for (int32_t i = 0; i < 12; ++i) {
    AudioInformation::Frame f;
    f.index = i;
    f.actualSamples = i == 0 ? 648 : 960;
    f.samples = f.actualSamples;
    f.seekable = i != 5;
    f.pts = !f.seekable ? AV_NOPTS_VALUE : i == 0 ? 0 : 648 + 960 * (i - 1);
    frames.push_back(f);
  }
  return frames;
}

struct Decoded {
  int64_t pts;
  int samples;
};

struct Expected {
  int64_t entry;
  int64_t offset;
  bool byPts;
  bool guessed = false;
};

}  // namespace

// Each row: frames decoded after a seek to entry 3, and where each lands.
TEST(FramePlacer, PlacesByPtsWhereItAgreesWithTheIndexElseByCountFromTheSeek) {
  const auto index = opusLikeIndex();
  const int64_t relativeBase = INT64_MAX - (int64_t{1} << 48);  // a demuxer's stand-in origin
  struct Case {
    std::string name;
    bool trustPts;
    std::vector<Decoded> decoded;
    std::vector<Expected> placed;
  };
  const std::vector<Case> cases = {
      {"stamps that match the index", true, {{2568, 960}, {3528, 960}}, {{3, 0, true}, {4, 0, true}}},
      {"a demuxer that landed two entries early", true, {{648, 960}, {1608, 960}, {2568, 960}},
       {{1, 0, true}, {2, 0, true}, {3, 0, true}}},
      {"a first frame without its leading 312 samples", true, {{2880, 648}, {3528, 960}},
       {{3, 312, true}, {4, 0, true}}},
      {"stamps on a base of the demuxer's own", true,
       {{relativeBase, 960}, {relativeBase + 960, 960}, {relativeBase + 1920, 960}},
       {{3, 0, false, true}, {4, 0, false, true}, {5, 0, false, true}}},
      {"stamps before the index", true, {{-50000, 960}, {-49040, 960}}, {{3, 0, false, true}, {4, 0, false, true}}},
      {"stamps past the last entry's span", true, {{11208, 960}}, {{3, 0, false, true}}},
      {"a stamp out of sequence, then the index's again", true, {{900000, 648}, {1608, 960}, {2568, 960}},
       {{3, 0, false, true}, {2, 0, true}, {3, 0, true}}},
      {"no stamps, then the index's stamp again", true, {{AV_NOPTS_VALUE, 960}, {AV_NOPTS_VALUE, 960},
       {5448, 960}, {6408, 960}}, {{3, 0, false}, {4, 0, false}, {6, 0, true}, {7, 0, true}}},
      {"after a byte seek every stamp is the demuxer's own", false, {{0, 960}, {2568, 960}},
       {{3, 0, false}, {4, 0, false}}},
  };
  for (const Case& c : cases) {
    FramePlacer placer(index, 3, AVRational{1, 48000}, 48000, c.trustPts);
    ASSERT_EQ(c.decoded.size(), c.placed.size()) << c.name;
    for (size_t i = 0; i < c.decoded.size(); ++i) {
      AVFrame frame{};
      frame.pts = c.decoded[i].pts;
      frame.nb_samples = c.decoded[i].samples;
      const FramePlacer::Place place = placer.place(&frame);
      EXPECT_EQ(place.entry, c.placed[i].entry) << c.name << ", frame " << i;
      EXPECT_EQ(place.offset, c.placed[i].offset) << c.name << ", frame " << i;
      EXPECT_EQ(place.byPts, c.placed[i].byPts) << c.name << ", frame " << i;
      EXPECT_EQ(place.guessed, c.placed[i].guessed) << c.name << ", frame " << i;
      // A frame placed by count reports the index's pts for its entry.
      const int64_t reported = placer.ptsOf(&frame, place);
      EXPECT_EQ(reported, place.byPts ? frame.pts : index[static_cast<size_t>(place.entry)].pts) << c.name;
    }
  }
}

// Matroska stamps in milliseconds: a frame missing its first 312 samples
// (6.5 ms) is stamped 7 ms late, and only its sample count says how much
// of the entry it lacks.
TEST(FramePlacer, CountsAMissingStartInSamplesWhereTheTimeBaseIsCoarse) {
  std::vector<AudioInformation::Frame> index;
  for (int32_t i = 0; i < 4; ++i) {
    AudioInformation::Frame f;
    f.index = i;
    f.actualSamples = 960;
    f.pts = 20 * i;
    f.seekable = true;
    index.push_back(f);
  }
  FramePlacer placer(index, 2, AVRational{1, 1000}, 48000, true);
  AVFrame frame{};
  frame.pts = 47;
  frame.nb_samples = 648;
  const FramePlacer::Place place = placer.place(&frame);
  EXPECT_EQ(place.entry, 2);
  EXPECT_EQ(place.offset, 312);
}
