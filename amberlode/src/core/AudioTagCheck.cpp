/*
 * Reads raw tag bytes beside TagLib's own parsing, to tell before a write what TagLib would drop
 * and after it what went missing. unreadableTags picks a walk by the file's dynamic type and
 * returns a message for the first trouble it meets, or an empty string. untouched turns the units
 * that the given tags do not name into label and content pairs, and firstLost compares two such
 * lists. The two lists must come from the same tags, one taken before the write and one after, or
 * the comparison means nothing.
 */
#include "AudioTagCheck.h"
#include "Messages.h"

#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cstdint>
#include <set>

namespace amberlode::tagcheck {

namespace {

using TagLib::ByteVector;

// Raw reads never go past the end, whatever a damaged header claims.
ByteVector readAt(TagLib::File& file, int64_t offset, int64_t length) {
  // An empty result stands for a bad offset or length, and a read near the end comes back short,
  // so callers check the size: ten bytes asked at offset 95 of a 100-byte file give five. The seek
  // moves the file's own read position.
  const int64_t size = file.length();
  if (offset < 0 || offset >= size || length <= 0) return {};
  file.seek(offset);
  return file.readBlock(static_cast<unsigned long>(std::min(length, size - offset)));
}

uint32_t be32(const ByteVector& b, unsigned at) { return b.toUInt(at, true); }
uint32_t le32(const ByteVector& b, unsigned at) { return b.toUInt(at, false); }
// Seven bits count in each byte: 00 00 02 01 is 2 * 128 + 1 = 257. The indexing checks no bounds,
// so the caller must know that four bytes exist from `at` on.
uint32_t synchsafe(const ByteVector& b, unsigned at) {
  return (uint32_t(b[at] & 0x7F) << 21) | (uint32_t(b[at + 1] & 0x7F) << 14) | (uint32_t(b[at + 2] & 0x7F) << 7) |
         uint32_t(b[at + 3] & 0x7F);
}

// An empty vector passes, because all_of holds for an empty range; callers therefore make sure
// first that a whole identifier lies inside the data.
bool validFrameId(const ByteVector& id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// ---- ID3v2 -----------------------------------------------------------

// Offset of the ID3v2 tag a RIFF (little-endian sizes) or AIFF (big-endian)
// file holds in its chunk list; -1 when none is found.
int64_t chunkTagOffset(TagLib::File& file, bool bigEndian) {
  const int64_t size = file.length();
  // Real files hold a handful of chunks; a damaged one may seem to hold
  // millions of tiny ones.
  int chunks = 0;
  // Twelve bytes of container header (identifier, size, form type) come before the first chunk.
  // Each step moves on by at least eight bytes, so even zero-length chunks cannot stall the loop.
  for (int64_t at = 12; at + 8 <= size && chunks++ < 4096;) {
    const ByteVector header = readAt(file, at, 8);
    if (header.size() < 8) break;
    const ByteVector id = header.mid(0, 4);
    // The result points past the chunk's own header, at the first byte of the tag inside it.
    if (id == "ID3 " || id == "id3 ") return at + 8;
    const uint32_t length = bigEndian ? be32(header, 4) : le32(header, 4);
    // Chunks are padded to an even length and the size field leaves the padding out: a chunk of 5
    // bytes at 12 puts the next one at 12 + 8 + 5 + 1 = 26. The sum is in 64 bits because a length
    // may come close to 4 GiB.
    at += 8 + int64_t(length) + (length & 1);
  }
  return -1;
}

// TagLib is asked first whether it found a tag, so that bytes which merely look like one are not
// judged in a file where it sees none.
int64_t id3v2Offset(TagLib::File& file) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(&file)) {
    if (!mpeg->hasID3v2Tag()) return -1;
    // TagLib looks past leading junk for the tag; so do we, as far as the
    // tag it found can be.
    const ByteVector head = readAt(file, 0, 1 << 20);
    for (int at = head.find("ID3"); at >= 0; at = head.find("ID3", at + 1)) {
      // The letters can turn up by chance in the junk, so a hit counts only with a version byte
      // from 2 to 4 behind it and room for the whole ten-byte header.
      if (unsigned(at) + 10 <= head.size() && head[at + 3] >= 2 && head[at + 3] <= 4) return at;
    }
    return -1;
  }
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(&file)) return wav->hasID3v2Tag() ? chunkTagOffset(file, false) : -1;
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(&file)) return aiff->hasID3v2Tag() ? chunkTagOffset(file, true) : -1;
  return -1;
}

// Walks the frames the way TagLib does; a frame it would stop at (bad
// identifier, no size, running past the tag) ends its reading of the tag,
// and every frame from there on would be lost on saving.
std::string id3v2Damage(TagLib::File& file) {
  const int64_t offset = id3v2Offset(file);
  if (offset < 0) return {};
  const ByteVector header = readAt(file, offset, 10);
  if (header.size() < 10) return {};
  const int version = header[3];
  const bool unsynchronised = (header[5] & 0x80) != 0;
  const bool extended = (header[5] & 0x40) != 0;
  ByteVector body = readAt(file, offset + 10, synchsafe(header, 6));
  // Up to version 2.3 the zero bytes inserted after FF run through the whole tag and frame sizes
  // do not count them, so they must go before the walk. In 2.4 the sizes count the bytes as
  // stored, and the body stays as it is. The pattern needs its explicit length because it contains
  // a NUL.
  if (unsynchronised && version <= 3) body = TagLib::ByteVector(body).replace(ByteVector("\xFF\x00", 2), "\xFF");

  // 64-bit positions: sizes from a damaged header must not wrap around.
  const uint64_t length = body.size();
  uint64_t at = 0;
  // The size of a 2.3 extended header leaves out its own four bytes, that of a 2.4 one includes
  // them: a stored 6 puts the first frame at 10 in the former and at 6 in the latter.
  if (extended && version >= 3 && length >= 4) at = version == 3 ? 4 + uint64_t(be32(body, 0)) : synchsafe(body, 0);
  const unsigned headerSize = version == 2 ? 6 : 10;
  const unsigned idSize = version == 2 ? 3 : 4;
  auto idAt = [&body, idSize](uint64_t position) { return body.mid(static_cast<unsigned>(position), idSize); };
  // A remainder too short for a header and one byte of content ends the walk without being called
  // damage.
  while (at + headerSize < length) {
    const auto here = static_cast<unsigned>(at);
    if (body[here] == 0) return {};  // padding
    const ByteVector id = idAt(at);
    uint64_t size = 0;
    // A 2.2 size has three bytes. Reading four from the last identifier letter and masking that
    // letter off gives it: '2' 00 00 05 becomes 5.
    if (version == 2) size = be32(body, here + 2) & 0xFFFFFF;
    if (version == 3) size = be32(body, here + 4);
    if (version == 4) {
      size = synchsafe(body, here + 4);
      // iTunes writes 2.4 tags with 2.3 sizes; TagLib takes the plain size
      // when only that one lands on the next frame.
      const uint64_t next = at + headerSize + size;
      // Up to 127 both readings give the same number. Above that they part: 00 00 01 00 is 128 as
      // synchsafe and 256 as plain. The plain size wins only if an identifier follows it and none
      // follows the synchsafe one.
      if (size > 127 && next + idSize <= length && !validFrameId(idAt(next))) {
        const uint64_t plain = be32(body, here + 4);
        const uint64_t plainNext = at + headerSize + plain;
        if (plainNext + idSize <= length && validFrameId(idAt(plainNext))) size = plain;
      }
    }
    // A frame may end exactly at the end of the tag; one byte more is damage.
    if (!validFrameId(id) || size == 0 || at + headerSize + size > length) {
      // An identifier with odd bytes is shown in hex to keep the message readable: "TT" and two
      // NULs become 0x54540000.
      const std::string name = validFrameId(id) ? std::string(id.data(), id.size()) : "0x" + std::string(id.toHex().data(), id.toHex().size());
      return texts::damagedId3Frame(name, offset + 10 + int64_t(at));
    }
    at += headerSize + size;
  }
  return {};
}

// ---- Vorbis comments ---------------------------------------------------

bool validFieldName(const ByteVector& name) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative, and below
  // 0x20, or above 0x7D.
  return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7D && c != '='; });
}

// The comment's fields as TagLib would keep them, counted; damage is any
// field TagLib would drop or cut short.
std::string vorbisCommentDamage(const ByteVector& data, unsigned at, unsigned& fields) {
  // `at` is the position of the vendor length: 0 in a FLAC block, 7 in an Ogg packet. `fields` is
  // a full count only when the result is empty.
  fields = 0;
  if (at + 4 > data.size()) return texts::kVorbisCommentCut;
  const uint32_t vendor = le32(data, at);
  // The sum is in 64 bits, so a vendor length near the 32-bit limit cannot wrap into range. It
  // includes the four bytes of the field count, which is why that is read below without another
  // check.
  if (uint64_t(at) + 4 + vendor + 4 > data.size()) return texts::kVorbisVendorDamaged;
  at += 4 + vendor;
  const uint32_t count = le32(data, at);
  at += 4;
  // A huge count does no harm: each turn uses up at least four bytes, so the loop ends with the
  // data.
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > data.size()) return texts::kVorbisFieldsMissing;
    const uint32_t length = le32(data, at);
    at += 4;
    if (uint64_t(at) + length > data.size()) return texts::kVorbisFieldOverruns;
    const ByteVector field = data.mid(at, length);
    at += length;
    const int equals = field.find('=');
    // Below 1 covers both a field without '=' (-1) and one that starts with it (0) and so has no
    // name.
    if (equals < 1 || !validFieldName(field.mid(0, unsigned(equals)))) {
      return texts::kVorbisFieldUnnamed;
    }
    if (field.find('\0', unsigned(equals)) >= 0) return texts::kVorbisValueWithNul;
    ++fields;
  }
  return {};
}

// TagLib holds pictures apart from the text fields, so both are added to match the raw count.
// Values are counted, not keys: two ARTIST fields are one map entry with two values.
unsigned keptFields(TagLib::Ogg::XiphComment* comment) {
  unsigned n = comment->pictureList().size();
  for (const auto& field : comment->fieldListMap()) n += field.second.size();
  return n;
}

std::string flacDamage(TagLib::FLAC::File& flac) {
  int64_t at = 0;
  ByteVector head = readAt(flac, 0, 10);
  // An ID3v2 tag may stand before the FLAC marker; its size leaves out the ten-byte header and, if
  // flagged, a ten-byte footer. A stored 257 puts the marker at 267, or at 277 with a footer.
  if (head.startsWith("ID3") && head.size() == 10) at = 10 + synchsafe(head, 6) + ((head[5] & 0x10) ? 10 : 0);
  if (readAt(flac, at, 4) != "fLaC") return {};
  at += 4;
  unsigned pictures = 0;
  int blocks = 0;
  for (bool last = false; !last && blocks++ < 4096;) {
    const ByteVector block = readAt(flac, at, 4);
    if (block.size() < 4) break;
    // The top bit marks the last block and the other seven give its type: 0x84 is a last block of
    // type 4, a Vorbis comment.
    last = (block[0] & 0x80) != 0;
    const int type = block[0] & 0x7F;
    if (type == 127) break;  // invalid: TagLib stops here too
    const uint32_t length = be32(block, 0) & 0xFFFFFF;
    if (type == 4) {
      unsigned fields = 0;
      const std::string damage = vorbisCommentDamage(readAt(flac, at + 4, length), 0, fields);
      if (!damage.empty()) return damage;
      // Passing false keeps TagLib from creating an empty comment. Fewer fields than the raw block
      // holds means that a save would drop some.
      TagLib::Ogg::XiphComment* comment = flac.xiphComment(false);
      if (comment == nullptr || keptFields(comment) < fields) return texts::kVorbisCommentUnread;
    }
    if (type == 6) ++pictures;
    at += 4 + int64_t(length);
  }
  // Pictures can be compared only after the walk, once all their blocks have been counted.
  if (flac.pictureList().size() < pictures) return texts::kPictureUnread;
  return {};
}

// TagLib follows the pages of the first stream it sees and takes the
// second packet as the comment: in a file of several streams (chained or
// multiplexed) that can be another stream's packet, and the comment would
// go to the wrong one.
std::string oggStreams(TagLib::File& ogg) {
  std::set<uint32_t> serials;
  const int64_t size = ogg.length();
  for (int64_t at = 0; at + 27 <= size;) {
    const ByteVector header = readAt(ogg, at, 27);
    if (header.size() < 27 || !header.startsWith("OggS")) break;
    serials.insert(le32(header, 14));
    // The header's last byte says how many lacing bytes follow, and their sum is the length of the
    // page body: two of them, 255 and 10, make a page of 27 + 2 + 265 = 294 bytes. The casts keep
    // values above 127 from turning negative where char is signed.
    const unsigned segments = uint8_t(header[26]);
    const ByteVector lacing = readAt(ogg, at + 27, segments);
    int64_t body = 0;
    for (char c : lacing) body += uint8_t(c);
    at += 27 + segments + body;
  }
  if (serials.size() > 1) return texts::kOggMultiplexed;
  return {};
}

std::string oggDamage(TagLib::Vorbis::File& vorbis) {
  // The streams come first, because with several of them packet 1, the second one, may not belong
  // to the stream meant here.
  if (std::string streams = oggStreams(vorbis); !streams.empty()) return streams;
  const ByteVector packet = vorbis.packet(1);
  if (!packet.startsWith("\x03vorbis")) return {};
  unsigned fields = 0;
  const std::string damage = vorbisCommentDamage(packet, 7, fields);
  if (!damage.empty()) return damage;
  if (vorbis.tag() == nullptr || keptFields(vorbis.tag()) < fields) return texts::kVorbisCommentUnread;
  return {};
}

// ---- snapshots ---------------------------------------------------------

TagLib::ID3v2::Tag* id3v2TagOf(TagLib::File& file) {
  // Passing false again avoids creating a tag; null tells the caller that there are no frames to
  // keep watch over.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(&file)) return mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag(false) : nullptr;
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(&file)) return wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr;
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(&file)) return aiff->hasID3v2Tag() ? aiff->tag() : nullptr;
  return nullptr;
}

// An identifier in this set exempts all its frames: with a cover given, no APIC frame enters the
// snapshot. COMM and TXXX are missing because a write replaces only some of their frames;
// id3v2Units picks those out one by one.
std::set<std::string> namedFrames(const AudioTags& tags) {
  std::set<std::string> ids;
  auto name = [&ids](bool given, const char* id) {
    if (given) ids.insert(id);
  };
  name(!tags.title.empty(), "TIT2");
  name(!tags.artist.empty(), "TPE1");
  name(!tags.album.empty(), "TALB");
  name(tags.year > 0, "TDRC");
  name(!tags.genre.empty(), "TCON");
  name(tags.track > 0, "TRCK");
  name(!tags.label.empty(), "TPUB");
  name(tags.bpm > 0, "TBPM");
  name(!tags.key.empty(), "TKEY");
  name(!tags.isrc.empty(), "TSRC");
  name(!tags.releaseDate.empty(), "TDRL");
  name(!tags.coverArtData.empty(), "APIC");
  name(!tags.geob.empty(), "GEOB");
  return ids;
}

void id3v2Units(TagLib::ID3v2::Tag* tag, const AudioTags& tags, Snapshot& units) {
  const std::set<std::string> named = namedFrames(tags);
  // When no comment is given this stays null, which equals no frame, so all COMM frames are kept
  // in the snapshot.
  const TagLib::ID3v2::Frame* comment = tags.comment.empty() ? nullptr : chosenComment(tag);
  for (TagLib::ID3v2::Frame* frame : tag->frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (named.count(id) != 0 || frame == comment) continue;
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (tags.writeRating && user != nullptr && user->description() == "RATING") continue;
    // TagLib renders every header in ten bytes, in the version the frame
    // was read in; the fields after it are what must stay.
    const ByteVector rendered = frame->render();
    if (rendered.size() < 10) continue;
    // The identifier goes back in front of the content, so that two frames of different kinds with
    // equal fields do not pass for each other.
    units.emplace_back(texts::id3FrameUnit(id), id + std::string(rendered.data() + 10, rendered.size() - 10));
  }
}

std::string mp4ItemName(const TagLib::MP4::Atom& atom, const ByteVector& raw) {
  // Reading the name as Latin-1 turns its single A9 byte into the UTF-8 pair C2 A9, the form that
  // namedItems lists.
  if (atom.name != "----") return TagLib::String(atom.name, TagLib::String::Latin1).to8Bit(true);
  std::string mean, name;
  // Starts past the item's own eight-byte header. Each child has twelve bytes before its text
  // (length, type, version and flags); refusing a smaller length also keeps a zero from looping
  // forever.
  for (uint64_t at = 8; at + 12 <= raw.size();) {
    const auto here = static_cast<unsigned>(at);
    const uint32_t length = be32(raw, here);
    if (length < 12 || at + length > raw.size()) break;
    const ByteVector type = raw.mid(here + 4, 4);
    const ByteVector text = raw.mid(here + 12, length - 12);
    if (type == "mean") mean = TagLib::String(text, TagLib::String::UTF8).to8Bit(true);
    if (type == "name") name = TagLib::String(text, TagLib::String::UTF8).to8Bit(true);
    at += length;
  }
  return "----:" + mean + ":" + name;
}

std::set<std::string> namedItems(const AudioTags& tags) {
  std::set<std::string> names;
  auto name = [&names](bool given, std::initializer_list<const char*> items) {
    if (given) names.insert(items.begin(), items.end());
  };
  name(!tags.title.empty(), {"\xC2\xA9nam"});
  // The literal is split because a hex escape takes in every hex digit after it, and the A of ART
  // is one.
  name(!tags.artist.empty(), {"\xC2\xA9" "ART"});
  name(!tags.album.empty(), {"\xC2\xA9" "alb"});
  name(!tags.comment.empty(), {"\xC2\xA9" "cmt"});
  // Year and release date share one item, so either of them names it.
  name(tags.year > 0 || !tags.releaseDate.empty(), {"\xC2\xA9" "day"});
  name(!tags.genre.empty(), {"\xC2\xA9gen", "gnre"});
  name(tags.track > 0, {"trkn"});
  name(!tags.label.empty(), {"\xC2\xA9pub"});
  name(tags.bpm > 0, {"tmpo"});
  name(!tags.key.empty(), {"----:com.apple.iTunes:KEY"});
  name(!tags.isrc.empty(), {"----:com.apple.iTunes:ISRC"});
  name(tags.writeRating, {"rtng", "----:com.apple.iTunes:RATING"});
  name(!tags.coverArtData.empty(), {"covr"});
  for (const GeobData& entry : tags.geob) {
    if (!entry.data.empty()) names.insert(mp4ObjectItemName(entry.name.empty() ? "object" : entry.name));
  }
  return names;
}

void mp4Units(TagLib::MP4::File& file, const AudioTags& tags, Snapshot& units) {
  // The atoms are parsed afresh from the file and compared as raw bytes, so an item counts even if
  // TagLib's tag does not understand it.
  TagLib::MP4::Atoms atoms(&file);
  TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
  if (ilst == nullptr) return;
  const std::set<std::string> named = namedItems(tags);
  for (const TagLib::MP4::Atom* item : ilst->children) {
    const ByteVector raw = readAt(file, item->offset, item->length);
    const std::string name = mp4ItemName(*item, raw);
    if (named.count(name) != 0) continue;
    units.emplace_back(texts::mp4ItemUnit(name), std::string(raw.data(), raw.size()));
  }
}

}  // namespace

TagLib::ID3v2::CommentsFrame* chosenComment(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return nullptr;
  TagLib::ID3v2::CommentsFrame* other = nullptr;
  for (TagLib::ID3v2::Frame* frame : tag->frameList("COMM")) {
    auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
    if (comment == nullptr) continue;
    if (comment->description().isEmpty()) return comment;
    // Only a fallback: the walk goes on, since a later frame without a description still wins. Of
    // "iTunNORM", "note" and "" the third is returned.
    if (other == nullptr && !comment->description().startsWith("iTun")) other = comment;
  }
  return other;
}

std::string unreadableTags(TagLib::File& file) {
  if (dynamic_cast<TagLib::RIFF::WAV::File*>(&file) != nullptr && readAt(file, 0, 4) == "RF64") {
    return texts::kRf64Wav;
  }
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) return flacDamage(*flac);
  // Must come before the Ogg::File test: a Vorbis file is one too, and would then get only the
  // stream check.
  if (auto* vorbis = dynamic_cast<TagLib::Vorbis::File*>(&file)) return oggDamage(*vorbis);
  if (dynamic_cast<TagLib::Ogg::File*>(&file) != nullptr) return oggStreams(file);
  return id3v2Damage(file);
}

// For FLAC and Ogg files the list stays empty, so firstLost reports nothing for them.
Snapshot untouched(TagLib::File& file, const AudioTags& tags) {
  Snapshot units;
  if (TagLib::ID3v2::Tag* tag = id3v2TagOf(file)) id3v2Units(tag, tags, units);
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(&file)) mp4Units(*mp4, tags, units);
  return units;
}

std::string firstLost(const Snapshot& before, const Snapshot& after) {
  // A multiset, so that duplicates count: two equal frames before and one after is a loss. Erasing
  // by iterator takes out one copy only. Order does not matter, and units that are new in `after`
  // are ignored.
  std::multiset<std::string> remaining;
  for (const auto& unit : after) remaining.insert(unit.second);
  for (const auto& unit : before) {
    const auto found = remaining.find(unit.second);
    if (found == remaining.end()) return unit.first;
    remaining.erase(found);
  }
  return {};
}

}  // namespace amberlode::tagcheck
