#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace amberlode::testing {

// One decoded audio frame as ffprobe -show_frames reports it.
struct ProbedFrame {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t pktPos = -1;
  int32_t pktSize = 0;
  int32_t nbSamples = 0;
};

// The frames of the first audio stream, decoded by ffprobe: the independent
// reference of the frame index.
inline std::vector<ProbedFrame> ffprobeFrames(const std::string& file) {
  const std::string command = "ffprobe -v error -select_streams a:0 -show_frames -show_entries "
                              "frame=pts,pkt_pos,pkt_size,nb_samples -of compact '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::vector<ProbedFrame> frames;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string field;
    ProbedFrame frame;
    bool isFrame = false;
    while (std::getline(fields, field, '|')) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) {
        isFrame = isFrame || field.rfind("frame", 0) == 0;
        continue;
      }
      const std::string key = field.substr(0, eq);
      const std::string value = field.substr(eq + 1);
      const bool known = value.rfind("N/A", 0) != 0;
      if (key == "pts" && known) frame.pts = std::stoll(value);
      if (key == "pkt_pos" && known) frame.pktPos = std::stoll(value);
      if (key == "pkt_size" && known) frame.pktSize = std::stoi(value);
      if (key == "nb_samples" && known) frame.nbSamples = std::stoi(value);
    }
    if (isFrame) frames.push_back(frame);
  }
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  // The index keeps whole packets: where one packet decodes to several
  // frames (ADPCM blocks), ffprobe gives the later ones, which carry no pts,
  // the bytes the decoder had left. (Ogg packets of one page share a
  // position too, but each has its own pts and size.)
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].pts == AV_NOPTS_VALUE && frames[i].pktPos >= 0 && frames[i].pktPos == frames[i - 1].pktPos) {
      frames[i].pktSize = frames[i - 1].pktSize;
    }
  }
  // Frames drained from the decoder after the last packet have no entry of
  // their own: their samples belong to the last entry.
  while (!frames.empty() && frames.back().pktPos < 0 && frames.back().pts == AV_NOPTS_VALUE) frames.pop_back();
  return frames;
}

}  // namespace amberlode::testing
