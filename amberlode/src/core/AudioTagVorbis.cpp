/*
 * Maps Vorbis comment fields, and the pictures of Ogg or FLAC files, to and from AudioTags. When a
 * FLAC file is passed, its own picture list is used for both reading and writing; otherwise the
 * pictures belong to the comment. Reading takes the first picture and then sorts each field into a
 * dedicated member or into `other`. Writing checks the names of attached objects before it changes
 * anything, then replaces fields and puts the new cover in front. Nothing here saves the file.
 */
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "AudioTag.h"
#include "AudioTagText.h"
#include "Messages.h"

namespace amberlode {

using tagtext::fromUtf8;
using tagtext::utf8;

namespace {

// What TagLib accepts as a comment field name; it silently drops others.
bool isFieldName(const std::string& name) {
  // Bytes of non-ASCII characters fail whether char is signed or not: they are either negative or
  // above 0x7D. So a name with an accented letter is refused.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7D && c != '='; });
}

// Puts `cover` first among the pictures and destroys the first picture of
// the same type; pictures of other types stay, behind the new one, because
// readers take the first picture.
template <typename Owner>
void putCoverFirst(Owner& owner, TagLib::FLAC::Picture* cover) {
  // Plain pointers, not a TagLib list: a copy of the comment's own list
  // would keep its auto-delete flag and destroy every picture once the
  // removals below detach the original from it.
  std::vector<TagLib::FLAC::Picture*> existing;
  {
    const TagLib::List<TagLib::FLAC::Picture*> pictures = owner.pictureList();
    existing.assign(pictures.begin(), pictures.end());
  }
  // Only the first match is replaced. A new front cover N put into back B, front F1, front F2
  // gives N, B, F2.
  TagLib::FLAC::Picture* replaced = nullptr;
  for (TagLib::FLAC::Picture* picture : existing) {
    if (picture->type() == cover->type()) {
      replaced = picture;
      break;
    }
  }
  // The second argument decides on deletion: only the replaced picture is destroyed, while the
  // others are merely detached, so their pointers stay valid for adding them again below.
  for (TagLib::FLAC::Picture* picture : existing) owner.removePicture(picture, picture == replaced);
  // Added before the survivors because addPicture appends. From here on the owner is responsible
  // for freeing the picture.
  owner.addPicture(cover);
  for (TagLib::FLAC::Picture* picture : existing) {
    if (picture != replaced) owner.addPicture(picture);
  }
}

}  // namespace

void AudioTag::readVorbisTags(TagLib::Ogg::XiphComment* comment, AudioTags& tags, TagLib::FLAC::File* flac) const {
  if (comment == nullptr) return;
  try {
    const TagLib::List<TagLib::FLAC::Picture*> pictures = flac != nullptr ? flac->pictureList() : comment->pictureList();
    const TagLib::ByteVector data = pictures.isEmpty() ? TagLib::ByteVector() : pictures.front()->data();
    // Data that is not empty also proves that the list has a first picture, which makes the
    // front() below valid.
    if (!data.isEmpty()) {
      const TagLib::FLAC::Picture* picture = pictures.front();
      tagtext::setCover(tags, data, utf8(picture->mimeType()), utf8(picture->description()),
                        static_cast<int32_t>(picture->type()));
    }
  } catch (const std::exception& e) {
    log(std::string(texts::kVorbisCoverNotRead) + e.what());
  }

  // These are left out of `other`. TagLib keeps field names in upper case, so an exact comparison
  // is enough.
  static const char* const kCovered[] = {"DATE",    "TITLE",       "ALBUM", "GENRE", "ARTIST",
                                         "COMMENT", "TRACKNUMBER", "METADATA_BLOCK_PICTURE"};
  for (const auto& field : comment->fieldListMap()) {
    const std::string name = utf8(field.first);
    // Repeated fields are joined with a space. Two BPM fields "128" and "130" become "128 130",
    // from which parseInt takes 128.
    const std::string value = utf8(field.second.toString(" "));
    if (std::find(std::begin(kCovered), std::end(kCovered), name) != std::end(kCovered)) continue;
    if (value.empty()) continue;
    if (name == "BPM") {
      try {
        tags.bpm = tagtext::parseInt(value);
      } catch (const std::exception& e) {
        log(std::string(texts::kBpmNotParsed) + e.what());
      }
    } else if (name == "KEY" || name == "INITIAL KEY") {
      // The field map is sorted by name, so when both fields exist KEY comes after INITIAL KEY and
      // wins.
      tags.key = value;
    } else if (name == "ISRC") {
      tags.isrc = value;
    } else if (name == "PUBLISHER") {
      tags.label = value;
    } else if (name == "RELEASEDATE" || name == "RELEASE_DATE") {
      tags.releaseDate = value;
    } else if (name == "RATING") {
      try {
        tags.rating = tagtext::ratingFromScale(tagtext::parseInt(value));
      } catch (const std::exception& e) {
        log(std::string(texts::kRatingNotParsed) + e.what());
        // An unreadable rating counts as 0, whereas a missing field leaves tags.rating untouched.
        tags.rating = 0;
      }
    } else {
      // Objects stored by writeVorbisTags are ordinary fields and arrive here as base64 text; this
      // function does not fill tags.geob.
      tags.other[name] = value;
    }
  }
}

void AudioTag::writeVorbisTags(TagLib::Ogg::XiphComment* comment, const AudioTags& tags, TagLib::FLAC::File* flac,
                               std::string& error) const {
  if (comment == nullptr) return;
  // Runs before the first addField, so a refused name leaves the comment unchanged. Objects
  // without data or without a name are not errors; the last loop skips them too.
  for (const GeobData& entry : tags.geob) {
    if (!entry.data.empty() && !entry.name.empty() && !isFieldName(entry.name)) {
      error = texts::vorbisObjectRefused(entry.name);
      return;
    }
  }

  // addField replaces existing values of the same name by default, so writing twice does not pile
  // up duplicates.
  if (!tags.label.empty()) comment->addField("PUBLISHER", fromUtf8(tags.label));
  if (tags.bpm > 0) comment->addField("BPM", std::to_string(tags.bpm));
  if (!tags.key.empty()) comment->addField("KEY", fromUtf8(tags.key));
  if (!tags.isrc.empty()) comment->addField("ISRC", fromUtf8(tags.isrc));
  // Stored on the 0..5 scale, which ratingFromScale hands back unchanged.
  if (tags.writeRating) comment->addField("RATING", std::to_string(tagtext::clampRating(tags.rating)));
  if (!tags.releaseDate.empty()) comment->addField("RELEASEDATE", fromUtf8(tags.releaseDate));

  if (!tags.coverArtData.empty()) {
    auto* cover = new TagLib::FLAC::Picture();
    // A type of 0 or less becomes 3, front cover; the type also decides which existing picture
    // putCoverFirst replaces.
    cover->setType(static_cast<TagLib::FLAC::Picture::Type>(tagtext::pictureType(tags.coverArtType)));
    cover->setMimeType(fromUtf8(tagtext::orDefault(tags.coverArtMimeType, "image/jpeg")));
    cover->setDescription(fromUtf8(tagtext::orDefault(tags.coverArtDescription, "Cover")));
    cover->setData(tagtext::toByteVector(tags.coverArtData));
    // Must pick the same place readVorbisTags reads from, or the new cover would not be the one
    // read back.
    if (flac != nullptr) {
      putCoverFirst(*flac, cover);
    } else {
      putCoverFirst(*comment, cover);
    }
  }

  for (const GeobData& entry : tags.geob) {
    if (entry.data.empty() || entry.name.empty()) continue;
    const TagLib::String base64(tagtext::toByteVector(entry.data).toBase64(), TagLib::String::Latin1);
    comment->addField(entry.name, base64, true);
  }
}

}  // namespace amberlode
