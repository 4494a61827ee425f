/*
 * Maps the items of an MP4 tag, as TagLib holds them, to and from AudioTags. Reading first fills
 * the dedicated fields, taking a native atom before its iTunes freeform twin, then walks the whole
 * item map once to collect attached objects and the `other` map, and last takes the first cover.
 * Writing settles the item names of the attached objects before it changes anything, so a refused
 * name leaves the tag as it was, and then sets the fields the caller supplied. Changes stay in the
 * TagLib tag object; nothing here saves it.
 */
#include <taglib/mp4coverart.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

#include <exception>
#include <map>
#include <set>

#include "AudioTag.h"
#include "AudioTagCheck.h"
#include "AudioTagText.h"
#include "Messages.h"

namespace amberlode {

using tagtext::fromUtf8;
using tagtext::utf8;

namespace {

const std::string kFreeformPrefix = "----:";
const std::string kITunesPrefix = "----:com.apple.iTunes:";
const std::string kGeobPrefix = "----:com.apple.iTunes:GEOB:";

// Items whose values already reach the format-independent fields.
const std::set<std::string>& standardAtoms() {
  static const std::set<std::string> atoms = {"\xC2\xA9nam", "\xC2\xA9" "ART", "\xC2\xA9" "alb",
                                              "\xC2\xA9gen", "\xC2\xA9" "cmt", "trkn"};
  return atoms;
}

const std::map<std::string, std::string>& mp4AtomMapping() {
  // An atom missing here keeps its own name as its key in `other`. Two atoms mapped to the same
  // key would overwrite each other there, so the names on the right must stay distinct.
  static const std::map<std::string, std::string> mapping = {
      {"aART", "album_artist"},         {"\xC2\xA9" "day", "date"},
      {"disk", "disc_number"},          {"\xC2\xA9wrt", "composer"},
      {"\xC2\xA9grp", "grouping"},      {"\xC2\xA9lyr", "lyrics"},
      {"cprt", "copyright"},            {"\xC2\xA9too", "encoder"},
      {"tmpo", "bpm"},                  {"\xC2\xA9mvn", "movement_name"},
      {"\xC2\xA9mvi", "movement_number"}, {"\xC2\xA9mvc", "movement_count"},
      {"shwm", "show_movement"},        {"\xC2\xA9wrk", "work"},
      {"\xC2\xA9st3", "subtitle"},      {"desc", "description"},
      {"ldes", "long_description"},     {"tvsh", "tv_show"},
      {"tven", "tv_episode_id"},        {"tvsn", "tv_season"},
      {"tves", "tv_episode"},           {"tvnn", "tv_network"},
      {"catg", "category"},             {"keyw", "keywords"},
      {"pcst", "podcast"},              {"purl", "podcast_url"},
      {"egid", "episode_global_id"},    {"purd", "purchase_date"},
      {"rtng", "rating"},               {"stik", "media_type"},
      {"hdvd", "hd_video"},             {"pgap", "gapless_playback"},
      {"cpil", "compilation"},          {"soal", "sort_album"},
      {"soaa", "sort_album_artist"},    {"soar", "sort_artist"},
      {"sonm", "sort_name"},            {"soco", "sort_composer"},
      {"sosn", "sort_show"},            {"akID", "account_id"},
      {"apID", "apple_id"},             {"atID", "artist_id"},
      {"cmID", "composer_id"},          {"cnID", "catalog_id"},
      {"geID", "genre_id"},             {"plID", "playlist_id"},
      {"sfID", "store_front_id"},
  };
  return mapping;
}

// Atoms TagLib always renders as numbers, flags, pairs or pictures: a text
// stored under one of these names would be written as a zero, not as text.
const std::set<std::string>& typedAtoms() {
  static const std::set<std::string> atoms = {
      "trkn", "disk", "cpil", "pgap", "pcst", "hdvd", "shwm", "tmpo", "\xC2\xA9mvi", "\xC2\xA9mvc", "rtng",
      "tves", "tvsn", "stik", "akID", "plID", "cnID", "sfID", "atID", "geID", "cmID", "covr", "gnre"};
  return atoms;
}

// A text shorter than the prefix simply compares unequal; position 0 is valid even in an empty
// string, so this does not throw.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The item name under which a general object named `name` can be stored so
// that it reads back: TagLib 1.13 renders four-character atoms and freeform
// names of exactly three parts and silently drops every other name. A plain
// name that it would drop goes under the iTunes freeform mean instead.
// Empty when no such name exists.
std::string geobItemName(const std::string& name) {
  // The length test below needs characters, not UTF-8 bytes: "\xC2\xA9nam" is five bytes long but
  // four characters, and so counts as an atom name.
  const TagLib::String itemName = fromUtf8(name);
  if (startsWith(name, kFreeformPrefix)) {
    // "----:mean:cue" splits into "----", "mean" and "cue" and is kept as it is;
    // "----:com.apple.iTunes:GEOB:cue" has four parts and yields the empty result.
    const TagLib::StringList parts = TagLib::StringList::split(itemName, ":");
    const bool threeParts = parts.size() == 3 && !parts[1].isEmpty() && !parts[2].isEmpty();
    return threeParts ? name : std::string();
  }
  bool latin1 = true;
  for (const wchar_t c : itemName) latin1 = latin1 && c > 0 && c < 0x100;
  // A typed atom name falls through to the next test: "covr" holds no colon, so it becomes
  // "----:com.apple.iTunes:covr" and can carry text.
  if (itemName.size() == 4 && latin1 && typedAtoms().count(name) == 0) return name;
  // A colon inside the name would give the freeform name a fourth part, so "disc:1" is refused.
  if (name.find(':') == std::string::npos) return kITunesPrefix + name;
  return {};
}

// An empty result means that no signature matched, which leaves each caller free to choose its own
// fallback.
std::string mimeTypeOf(const std::vector<uint8_t>& bytes) {
  auto startsWithBytes = [&bytes](std::initializer_list<uint8_t> magic) {
    // The size test must come first, or std::equal would read past the end of very short data.
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (startsWithBytes({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (startsWithBytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (startsWithBytes({'G', 'I', 'F', '8'})) return "image/gif";
  if (startsWithBytes({'B', 'M'})) return "image/bmp";
  return {};
}

// Covers keep their real image type: the bytes decide, then the caller's
// MIME type, and JPEG when neither names a format MP4 knows.
TagLib::MP4::CoverArt::Format coverFormat(const std::vector<uint8_t>& bytes, const std::string& mimeType) {
  std::string type = mimeTypeOf(bytes);
  if (type.empty()) type = mimeType;
  if (type == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (type == "image/gif") return TagLib::MP4::CoverArt::GIF;
  if (type == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  return TagLib::MP4::CoverArt::JPEG;
}

// On reading, the format stored with the cover decides, and the bytes are consulted only when it
// is none of the four cases. Writing goes the other way round: coverFormat asks the bytes first.
std::string coverMimeType(const TagLib::MP4::CoverArt& cover, const std::vector<uint8_t>& bytes) {
  switch (cover.format()) {
    case TagLib::MP4::CoverArt::JPEG:
      return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG:
      return "image/png";
    case TagLib::MP4::CoverArt::GIF:
      return "image/gif";
    case TagLib::MP4::CoverArt::BMP:
      return "image/bmp";
    default: {
      const std::string sniffed = mimeTypeOf(bytes);
      return sniffed.empty() ? "image/png" : sniffed;
    }
  }
}

}  // namespace

// Gives other code the very name writeMP4Tags will use, so a check made beforehand agrees with the
// write; empty means the write would refuse the object.
std::string tagcheck::mp4ObjectItemName(const std::string& name) { return geobItemName(name); }

// Several values in one item are joined with a space: "A" and "B" read as "A B".
std::string AudioTag::safeMP4ToString(const TagLib::MP4::Item& item) { return utf8(item.toStringList().toString(" ")); }

void AudioTag::readMP4Tags(TagLib::MP4::Tag* tag, AudioTags& tags) const {
  if (tag == nullptr) return;
  auto present = [tag](const std::string& name) { return tag->contains(fromUtf8(name)); };
  auto text = [tag](const std::string& name) { return safeMP4ToString(tag->item(fromUtf8(name))); };

  // Presence alone decides between the two sources: a native atom that exists but is empty still
  // hides the freeform item. With neither present, the field keeps the value it came in with.
  if (present("\xC2\xA9pub")) {
    tags.label = text("\xC2\xA9pub");
  } else if (present(kITunesPrefix + "PUBLISHER")) {
    tags.label = text(kITunesPrefix + "PUBLISHER");
  }

  if (present("tmpo")) {
    tags.bpm = tag->item("tmpo").toInt();
  } else if (present(kITunesPrefix + "BPM") && !text(kITunesPrefix + "BPM").empty()) {
    // "128.5" parses as 128. Text without a leading number throws, which is logged and leaves bpm
    // unchanged; the emptiness test above keeps a blank item from being logged as an error.
    try {
      tags.bpm = tagtext::parseInt(text(kITunesPrefix + "BPM"));
    } catch (const std::exception& e) {
      log(std::string(texts::kBpmNotParsed) + e.what());
    }
  }

  if (present(kITunesPrefix + "ISRC")) tags.isrc = text(kITunesPrefix + "ISRC");
  if (present(kITunesPrefix + "KEY")) tags.key = text(kITunesPrefix + "KEY");

  // Reset first, so a missing, empty or unparsable rating reads as 0 and not as a value left in
  // `tags`.
  tags.rating = 0;
  if (present("rtng")) {
    const TagLib::MP4::Item rating = tag->item("rtng");
    // Undoes the factor of 20 applied by writeMP4Tags, with integer division: 80 gives 4, and so
    // does 99.
    if (rating.isValid()) tags.rating = rating.toByte() / 20;
  } else if (present(kITunesPrefix + "RATING") && !text(kITunesPrefix + "RATING").empty()) {
    try {
      // The scale is guessed from the size of the number: "4" stays 4, "80" gives 80 / 20 = 4 and
      // "255" gives 255 / 51 = 5.
      tags.rating = tagtext::ratingFromScale(tagtext::parseInt(text(kITunesPrefix + "RATING")));
    } catch (const std::exception& e) {
      log(std::string(texts::kRatingNotParsed) + e.what());
    }
  }

  if (present("\xC2\xA9" "day")) {
    tags.releaseDate = text("\xC2\xA9" "day");
  } else if (present(kITunesPrefix + "RELEASEDATE")) {
    tags.releaseDate = text(kITunesPrefix + "RELEASEDATE");
  }

  for (const auto& entry : tag->itemMap()) {
    const std::string name = utf8(entry.first);
    if (startsWith(name, kGeobPrefix)) {
      try {
        const TagLib::ByteVectorList data = entry.second.toByteVectorList();
        if (!data.isEmpty() && !data.front().isEmpty()) {
          // "----:com.apple.iTunes:GEOB:cue" yields "cue"; an item named exactly like the prefix
          // has nothing left and becomes "unknown". Only the first data block is taken, and the
          // MIME type and description are fixed texts.
          const std::string objectName = name.size() > kGeobPrefix.size() ? name.substr(kGeobPrefix.size()) : "unknown";
          tags.geob.push_back(GeobData{std::vector<uint8_t>(data.front().begin(), data.front().end()),
                                       "application/octet-stream", objectName, "General Encapsulated Object"});
        }
      } catch (const std::exception& e) {
        log(texts::mp4ObjectNotRead(name, e.what()));
      }
      // Items under the object prefix stay out of `other` even when they were empty or could not
      // be read.
      continue;
    }
    try {
      const std::string value = safeMP4ToString(entry.second);
      if (value.empty()) continue;
      // Only "----:" is cut off, so the mean stays in the key: "----:com.apple.iTunes:ISRC" is
      // listed as "com.apple.iTunes:ISRC", in addition to filling tags.isrc above.
      std::string key = startsWith(name, kFreeformPrefix) ? name.substr(kFreeformPrefix.size()) : name;
      if (standardAtoms().count(key) != 0) continue;
      const auto mapped = mp4AtomMapping().find(key);
      if (mapped != mp4AtomMapping().end()) key = mapped->second;
      tags.other[key] = value;
    } catch (const std::exception& e) {
      log(std::string(texts::kMp4TagNotProcessed) + e.what());
    }
  }

  if (present("covr")) {
    try {
      // Only the first cover is read; an empty one leaves the cover fields as they were.
      const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
      if (!covers.isEmpty() && !covers.front().data().isEmpty()) {
        const TagLib::ByteVector data = covers.front().data();
        tagtext::setCover(tags, data, coverMimeType(covers.front(), std::vector<uint8_t>(data.begin(), data.end())),
                          "Cover", 3);
      }
    } catch (const std::exception& e) {
      log(std::string(texts::kMp4CoverNotRead) + e.what());
    }
  }
}

void AudioTag::writeMP4Tags(TagLib::MP4::Tag* tag, const AudioTags& tags, std::string& error) const {
  if (tag == nullptr) return;
  // Holds one name for each object with data, in the order of tags.geob. All names are resolved
  // before the first setItem, so returning with an error cannot leave a half-written tag.
  std::vector<std::string> geobNames;
  for (const GeobData& entry : tags.geob) {
    if (entry.data.empty()) continue;
    const std::string name = entry.name.empty() ? "object" : entry.name;
    geobNames.push_back(geobItemName(name));
    if (geobNames.back().empty()) {
      error = texts::mp4ObjectRefused(name);
      return;
    }
  }

  auto setText = [tag](const std::string& name, const std::string& value) {
    tag->setItem(fromUtf8(name), TagLib::MP4::Item(TagLib::StringList(fromUtf8(value))));
  };
  // Label, bpm and release date go to the native atoms, which readMP4Tags prefers, so an older
  // freeform twin left in the file does not hide the new value. Key and ISRC are read from their
  // freeform items alone.
  if (!tags.label.empty()) setText("\xC2\xA9pub", tags.label);
  if (tags.bpm > 0) tag->setItem("tmpo", TagLib::MP4::Item(tags.bpm));
  if (!tags.key.empty()) setText(kITunesPrefix + "KEY", tags.key);
  if (!tags.isrc.empty()) setText(kITunesPrefix + "ISRC", tags.isrc);
  if (tags.writeRating) {
    tag->removeItem("rtng");
    // The freeform rating goes as well, so that the file does not keep two ratings that disagree.
    tag->removeItem(fromUtf8(kITunesPrefix + "RATING"));
    // The cast selects the byte constructor of Item; a plain int32_t would select the int one. A
    // rating of 7 is clamped to 5 and stored as 100.
    tag->setItem("rtng", TagLib::MP4::Item(static_cast<unsigned char>(tagtext::clampRating(tags.rating) * 20)));
  }
  if (!tags.releaseDate.empty()) setText("\xC2\xA9" "day", tags.releaseDate);

  if (!tags.coverArtData.empty()) {
    // The new cover takes the place of the first one, the one readers show;
    // further covers stay behind it.
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(coverFormat(tags.coverArtData, tags.coverArtMimeType),
                                        tagtext::toByteVector(tags.coverArtData)));
    if (tag->contains("covr")) {
      const TagLib::MP4::CoverArtList existing = tag->item("covr").toCoverArtList();
      // With covers A, B and C in the file and a new cover N, the result is N, B, C.
      for (auto it = existing.begin(); it != existing.end(); ++it) {
        if (it != existing.begin()) covers.append(*it);
      }
    }
    tag->setItem("covr", TagLib::MP4::Item(covers));
  }

  size_t next = 0;
  for (const GeobData& entry : tags.geob) {
    // Must skip exactly the entries the first loop skipped, because `next` advances only for
    // objects with data; otherwise objects would be stored under each other's names.
    if (entry.data.empty()) continue;
    const TagLib::String base64(tagtext::toByteVector(entry.data).toBase64(), TagLib::String::Latin1);
    tag->setItem(fromUtf8(geobNames[next++]), TagLib::MP4::Item(TagLib::StringList(base64)));
  }
}

}  // namespace amberlode
