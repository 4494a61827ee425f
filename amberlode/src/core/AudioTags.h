#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace amberlode {

// One general encapsulated object: an ID3v2 GEOB frame, or the Vorbis field
// or MP4 item that carries such an object (there `name` is the field's name).
struct GeobData {
  std::vector<uint8_t> data;
  std::string mimeType;  // UTF-8, like every text below
  std::string name;
  std::string description;
};

// The tag contents exchanged with the rest of the addon. As the input of a
// write, an empty text, a number of 0 or less (year, track, bpm) or an empty
// cover means "keep what the file has"; duration, bitrate, sampleRate,
// tagType and other are never written.
struct AudioTags {
  std::string title;
  std::string artist;
  std::string album;
  std::string comment;
  std::string genre;
  std::string label;
  std::string isrc;
  std::string key;
  std::string releaseDate;
  int32_t year = 0;
  int32_t track = 0;
  int32_t bpm = 0;
  int32_t duration = 0;    // whole seconds, read only
  int32_t rating = 0;      // 0..5
  int32_t bitrate = 0;     // kbit/s, read only
  int32_t sampleRate = 0;  // Hz, read only
  std::string tagType;     // "VORBIS", "ID3", "MP4" or "UNKNOWN", read only
  std::vector<uint8_t> coverArtData;
  std::string coverArtMimeType = "image/jpeg";
  std::string coverArtDescription = "Cover";
  int32_t coverArtType = 3;  // ID3v2/FLAC picture type, 3 = front cover
  std::vector<GeobData> geob;
  std::map<std::string, std::string> other;  // read only

  // Write only: the rating is stored only when the caller asked for it, so a
  // write that never mentions the rating keeps the one the file holds.
  bool writeRating = false;
};

}  // namespace amberlode
