/*
 * Carries values between AudioTags and the frames of an ID3v2 tag in memory; nothing here saves a
 * file. Reading fills the tags from the first suitable frame of a kind, or from all of them for
 * objects, and logs values that cannot be parsed. Writing touches only what the tags supply and
 * puts its frames where reading will find them. A frame passed to addFrame belongs to the tag from
 * then on, and removeFrame destroys it unless told not to, so lists are copied before frames are
 * removed in a loop.
 */
#include <taglib/attachedpictureframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unknownframe.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "AudioTag.h"
#include "AudioTagCheck.h"
#include "AudioTagText.h"
#include "Messages.h"

namespace amberlode {

using tagtext::fromUtf8;
using tagtext::utf8;

namespace {

// Text of the first frame with this identifier; false when there is none.
bool firstText(TagLib::ID3v2::Tag* tag, const char* id, std::string& out) {
  // `out` keeps its old text when there is no such frame, so callers that reuse one string must
  // look at the result first.
  const TagLib::ID3v2::FrameList& frames = tag->frameList(id);
  if (frames.isEmpty()) return false;
  out = utf8(frames.front()->toString());
  return true;
}

void replaceText(TagLib::ID3v2::Tag* tag, const char* id, const std::string& value) {
  tag->removeFrames(id);
  // Latin-1 is only the preferred encoding: TagLib switches to a Unicode one when rendering text
  // that does not fit it.
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::Latin1);
  frame->setText(fromUtf8(value));
  tag->addFrame(frame);
}

TagLib::ID3v2::UserTextIdentificationFrame* asRating(TagLib::ID3v2::Frame* frame) {
  auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
  return user != nullptr && user->description() == "RATING" ? user : nullptr;
}

// Puts `cover` in front of the other pictures and destroys the first one of
// `replacedType`: readers take the first picture, so the new cover is what
// they see, and every other picture stays.
void putCoverFirst(TagLib::ID3v2::Tag* tag, TagLib::ID3v2::AttachedPictureFrame* cover, int replacedType) {
  // A copy, because removing and adding frames below changes the tag's own list.
  const TagLib::ID3v2::FrameList existing = tag->frameList("APIC");
  TagLib::ID3v2::Frame* replaced = nullptr;
  for (TagLib::ID3v2::Frame* frame : existing) {
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (picture != nullptr && static_cast<int>(picture->type()) == replacedType) {
      replaced = frame;
      break;
    }
  }
  // The second argument decides on destruction: only the replaced picture is deleted, the others
  // are merely detached and stay valid for adding again. With front A and back B present, a new
  // front C gives C, B. When no picture has the type, all of them return behind the new one.
  for (TagLib::ID3v2::Frame* frame : existing) tag->removeFrame(frame, frame == replaced);
  tag->addFrame(cover);
  for (TagLib::ID3v2::Frame* frame : existing) {
    if (frame != replaced) tag->addFrame(frame);
  }
}

// The text of a date part frame (DDMM or HHMM); TagLib keeps the 2.2 ones
// as raw frames: an encoding byte, then Latin-1 or UTF-16 text.
std::string datePart(TagLib::ID3v2::Frame* frame) {
  std::string text;
  if (auto* raw = dynamic_cast<TagLib::ID3v2::UnknownFrame*>(frame)) {
    const TagLib::ByteVector data = raw->data();
    // One encoding byte and at least one byte of text are needed.
    if (data.size() < 2) return {};
    const auto encoding = static_cast<TagLib::String::Type>(data[0]);
    // UTF8 is the highest encoding that ID3v2 knows; TagLib's further values have no meaning in a
    // frame.
    if (encoding > TagLib::String::UTF8) return {};
    text = utf8(TagLib::String(data.mid(1), encoding));
  } else {
    text = utf8(frame->toString());
  }
  // Exactly four digits count, so that the caller can cut the text by position: "3112" passes,
  // "31-12" gives an empty string.
  const bool digits = text.size() == 4 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  return digits ? text : std::string();
}

// The order of the identifiers is the order of preference: a later one is looked at only when no
// frame has an earlier one.
TagLib::ID3v2::Frame* firstFrame(TagLib::ID3v2::Tag* tag, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    const TagLib::ID3v2::FrameList& frames = tag->frameList(id);
    if (!frames.isEmpty()) return frames.front();
  }
  return nullptr;
}

}  // namespace

void tagcheck::upgradeID3v2Dates(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return;
  TagLib::ID3v2::Frame* day = firstFrame(tag, {"TDA", "TDAT"});
  if (day == nullptr) return;
  auto* recorded = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(firstFrame(tag, {"TDRC"}));
  const std::string year = recorded != nullptr ? utf8(recorded->toString()) : std::string();
  const std::string ddmm = datePart(day);
  // A recording date that is more than a bare year is left alone. The length test also covers a
  // missing TDRC frame, whose year is empty, so `recorded` is not null below.
  if (year.size() != 4 || ddmm.empty()) return;
  // Year "2004", day "3112" and time "2359" become 2004-12-31T23:59; without a usable time the
  // result ends at the day.
  std::string date = year + "-" + ddmm.substr(2, 2) + "-" + ddmm.substr(0, 2);
  TagLib::ID3v2::Frame* time = firstFrame(tag, {"TIM", "TIME"});
  const std::string hhmm = time != nullptr ? datePart(time) : std::string();
  if (!hhmm.empty()) date += "T" + hhmm.substr(0, 2) + ":" + hhmm.substr(2, 2);
  recorded->setText(date);
  tag->removeFrame(day);
  // A time that could not be read was not folded in, so its frame stays in the tag.
  if (!hhmm.empty()) tag->removeFrame(time);
}

void AudioTag::readID3v2Tags(TagLib::ID3v2::Tag* tag, AudioTags& tags) const {
  if (tag == nullptr) return;
  std::string text;
  if (firstText(tag, "TPUB", text)) tags.label = text;
  if (firstText(tag, "TBPM", text) && !text.empty()) {
    try {
      tags.bpm = tagtext::parseInt(text);
    } catch (const std::exception& e) {
      log(std::string(texts::kBpmNotParsed) + e.what());
    }
  }
  if (firstText(tag, "TSRC", text)) tags.isrc = text;
  if (firstText(tag, "TKEY", text)) tags.key = text;

  // Cleared first, so that a tag without a RATING frame gives 0 and not what the caller had there.
  tags.rating = 0;
  for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
    auto* rating = asRating(frame);
    if (rating == nullptr) continue;
    try {
      // TagLib keeps the description as the first field of such a frame, so the value is the last
      // one.
      tags.rating = tagtext::clampRating(tagtext::parseInt(utf8(rating->fieldList().back())));
    } catch (const std::exception& e) {
      log(std::string(texts::kRatingNotParsed) + e.what());
    }
    // The first RATING frame decides, even when its value cannot be parsed.
    break;
  }

  // TDAT is consulted only when there is no TDRL frame at all.
  if (firstText(tag, "TDRL", text) || firstText(tag, "TDAT", text)) tags.releaseDate = text;

  for (TagLib::ID3v2::Frame* frame : tag->frameList("GEOB")) {
    try {
      auto* object = dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame);
      if (object == nullptr || object->object().isEmpty()) continue;
      const TagLib::ByteVector& data = object->object();
      // Objects are added to those already in the list, which is not cleared here. The bytes are
      // copied, so they outlive the tag.
      tags.geob.push_back(GeobData{std::vector<uint8_t>(data.begin(), data.end()), utf8(object->mimeType()),
                                   utf8(object->fileName()), utf8(object->description())});
    } catch (const std::exception& e) {
      log(std::string(texts::kId3ObjectNotRead) + e.what());
    }
  }

  const TagLib::ID3v2::FrameList& pictures = tag->frameList("APIC");
  // Only the front picture is looked at, which is why writing puts the new cover ahead of the
  // others. If it is empty or of another class, the cover fields stay as they were.
  if (!pictures.isEmpty()) {
    try {
      auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
      if (picture != nullptr && !picture->picture().isEmpty()) {
        tagtext::setCover(tags, picture->picture(), utf8(picture->mimeType()), utf8(picture->description()),
                          static_cast<int32_t>(picture->type()));
      }
    } catch (const std::exception& e) {
      log(std::string(texts::kId3CoverNotRead) + e.what());
    }
  }
}

void AudioTag::writeID3v2Tags(TagLib::ID3v2::Tag* tag, const AudioTags& tags) const {
  if (tag == nullptr) return;
  if (!tags.label.empty()) replaceText(tag, "TPUB", tags.label);
  if (tags.bpm > 0) replaceText(tag, "TBPM", std::to_string(tags.bpm));
  if (!tags.key.empty()) replaceText(tag, "TKEY", tags.key);
  if (!tags.isrc.empty()) replaceText(tag, "TSRC", tags.isrc);

  // The flag decides, not the value, so a rating of 0 can be written as well.
  if (tags.writeRating) {
    // Every RATING frame goes, not just the first: readers take the first
    // one, so any old frame left in front would shadow the value written now.
    const TagLib::ID3v2::FrameList userFrames = tag->frameList("TXXX");
    for (TagLib::ID3v2::Frame* frame : userFrames) {
      if (asRating(frame) != nullptr) tag->removeFrame(frame);
    }
    auto* rating = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::Latin1);
    rating->setDescription("RATING");
    rating->setText(std::to_string(tagtext::clampRating(tags.rating)));
    tag->addFrame(rating);
  }

  if (!tags.releaseDate.empty()) replaceText(tag, "TDRL", tags.releaseDate);

  if (!tags.coverArtData.empty()) {
    const int type = tagtext::pictureType(tags.coverArtType);
    auto* cover = new TagLib::ID3v2::AttachedPictureFrame();
    cover->setMimeType(fromUtf8(tagtext::orDefault(tags.coverArtMimeType, "image/jpeg")));
    cover->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(type));
    cover->setDescription(fromUtf8(tagtext::orDefault(tags.coverArtDescription, "Cover")));
    cover->setPicture(tagtext::toByteVector(tags.coverArtData));
    // The cover's own type is passed on, so a new front cover replaces a front cover and leaves a
    // picture of another type in place.
    putCoverFirst(tag, cover, type);
  }

  for (const GeobData& entry : tags.geob) {
    if (entry.data.empty()) continue;
    // Fetched again for each entry, so it includes objects added by earlier ones: of two entries
    // with the same name, the later replaces the earlier.
    const TagLib::ID3v2::FrameList existing = tag->frameList("GEOB");
    for (TagLib::ID3v2::Frame* frame : existing) {
      auto* object = dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame);
      if (object == nullptr) continue;
      // Empty names and descriptions match nothing; otherwise one unnamed object would replace
      // another unrelated one.
      const bool sameName = !entry.name.empty() && entry.name == utf8(object->fileName());
      const bool sameDescription = !entry.description.empty() && entry.description == utf8(object->description());
      if (sameName || sameDescription) {
        tag->removeFrame(frame);
        // One entry replaces at most one object, the first that matches.
        break;
      }
    }
    auto* object = new TagLib::ID3v2::GeneralEncapsulatedObjectFrame();
    // Covers the file name and description set below, which may hold characters beyond Latin-1.
    object->setTextEncoding(TagLib::String::UTF8);
    object->setMimeType(fromUtf8(tagtext::orDefault(entry.mimeType, "application/octet-stream")));
    object->setFileName(fromUtf8(entry.name));
    object->setDescription(fromUtf8(tagtext::orDefault(entry.description, "Generic Object")));
    object->setObject(tagtext::toByteVector(entry.data));
    tag->addFrame(object);
  }
}

}  // namespace amberlode
