#include "AudioTag.h"

#include <taglib/aifffile.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/infotag.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <exception>
#include <memory>

#include "AudioTagText.h"
#include "TagFileLock.h"

namespace amberlode {

using tagtext::fromUtf8;
using tagtext::utf8;

namespace {

// TagLib's WAV tag is the ID3v2 chunk alone, but most programs that tag WAV
// files (ffmpeg among them) write the RIFF INFO list; without this a title
// they wrote would read as missing.
void fillFromInfo(const TagLib::Tag& info, AudioTags& tags) {
  auto fill = [](std::string& field, const TagLib::String& value) {
    if (field.empty()) field = utf8(value);
  };
  fill(tags.title, info.title());
  fill(tags.artist, info.artist());
  fill(tags.album, info.album());
  fill(tags.comment, info.comment());
  fill(tags.genre, info.genre());
  if (tags.year == 0) tags.year = static_cast<int32_t>(info.year());
  if (tags.track == 0) tags.track = static_cast<int32_t>(info.track());
}

constexpr auto kReadStyle = TagLib::AudioProperties::Average;

bool opened(const TagLib::FileRef& file) { return !file.isNull() && file.file() != nullptr; }

}  // namespace

void AudioTag::log(const std::string&) {}

AudioTags AudioTag::read(const std::string& path, std::string& error) const {
  TagFileLock lock(path);
  TagLib::FileRef file(path.c_str(), true, kReadStyle);
  if (!opened(file)) {
    error = "Invalid or unsupported audio file (" + path + ")";
    return {};
  }
  return readTags(file, error);
}

void AudioTag::write(const std::string& path, const AudioTags& tags, std::string& error) const {
  TagFileLock lock(path);
  TagLib::FileRef file(path.c_str(), true, kReadStyle);
  if (!opened(file)) {
    error = "Invalid or unsupported audio file (" + path + ")";
    return;
  }
  writeTags(file, tags, error);
}

AudioTags AudioTag::read(const std::vector<uint8_t>& bytes, std::string& error) const {
  if (bytes.empty()) {
    error = "Input buffer is empty or invalid";
    return {};
  }
  try {
    TagLib::ByteVectorStream stream(
        tagtext::toByteVector(bytes));
    TagLib::FileRef file(&stream, true, kReadStyle);
    if (!opened(file)) {
      error = "Unable to parse audio buffer";
      return {};
    }
    return readTags(file, error);
  } catch (const std::exception& e) {
    error = std::string("Error reading audio buffer: ") + e.what();
    return {};
  }
}

std::vector<uint8_t> AudioTag::write(const std::vector<uint8_t>& bytes, const AudioTags& tags,
                                     std::string& error) const {
  if (bytes.empty()) {
    error = "Input buffer is empty or invalid";
    return {};
  }
  // Declared before the reference so that it outlives it.
  std::unique_ptr<TagLib::ByteVectorStream> stream;
  try {
    stream = std::make_unique<TagLib::ByteVectorStream>(
        tagtext::toByteVector(bytes));
    auto file = std::make_unique<TagLib::FileRef>(stream.get(), true, kReadStyle);
    if (!opened(*file)) {
      error = "Unable to parse audio buffer";
      return bytes;
    }
    writeTags(*file, tags, error);
    if (!error.empty()) return bytes;
    // Whatever the file object still buffers reaches the stream when it goes.
    file.reset();
  } catch (const std::exception& e) {
    error = std::string("Error processing audio buffer: ") + e.what();
    return bytes;
  }
  const TagLib::ByteVector* updated = stream->data();
  if (updated == nullptr || updated->isEmpty()) {
    error = "Failed to get updated audio data from stream";
    return bytes;
  }
  try {
    return std::vector<uint8_t>(updated->begin(), updated->end());
  } catch (const std::exception& e) {
    error = std::string("Error copying updated audio data: ") + e.what();
    return bytes;
  }
}

AudioTags AudioTag::readTags(TagLib::FileRef& file, std::string& error) const {
  AudioTags tags;
  if (!opened(file)) {
    error = "Invalid or unsupported audio file";
    return tags;
  }
  if (const TagLib::Tag* tag = file.tag()) {
    tags.title = utf8(tag->title());
    tags.artist = utf8(tag->artist());
    tags.album = utf8(tag->album());
    tags.comment = utf8(tag->comment());
    tags.year = static_cast<int32_t>(tag->year());
    tags.genre = utf8(tag->genre());
    tags.track = static_cast<int32_t>(tag->track());
  }
  if (const TagLib::AudioProperties* properties = file.audioProperties()) {
    tags.duration = properties->lengthInSeconds();
    tags.bitrate = properties->bitrate();
    tags.sampleRate = properties->sampleRate();
  }

  TagLib::File* base = file.file();
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(base)) {
    tags.tagType = "VORBIS";
    if (flac->hasXiphComment()) readVorbisTags(flac->xiphComment(false), tags, flac);
  } else if (auto* vorbis = dynamic_cast<TagLib::Vorbis::File*>(base)) {
    tags.tagType = "VORBIS";
    readVorbisTags(vorbis->tag(), tags, nullptr);
  } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
    tags.tagType = "ID3";
    readID3v2Tags(mpeg->ID3v2Tag(false), tags);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(base)) {
    tags.tagType = "MP4";
    readMP4Tags(mp4->tag(), tags);
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) {
    tags.tagType = "ID3";
    log("Reading WAV file");
    if (wav->hasInfoTag()) fillFromInfo(*wav->InfoTag(), tags);
    readID3v2Tags(wav->ID3v2Tag(), tags);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(base)) {
    tags.tagType = "ID3";
    log("Reading AIFF file");
    readID3v2Tags(aiff->tag(), tags);
  } else {
    tags.tagType = "UNKNOWN";
  }
  return tags;
}

void AudioTag::writeTags(TagLib::FileRef& file, const AudioTags& tags, std::string& error) const {
  if (file.isNull() || file.file() == nullptr) {
    error = "Invalid audio file";
    return;
  }
  TagLib::Tag* tag = file.tag();
  if (tag == nullptr) {
    error = "Could not parse file tags";
    return;
  }
  if (!tags.title.empty()) tag->setTitle(fromUtf8(tags.title));
  if (!tags.artist.empty()) tag->setArtist(fromUtf8(tags.artist));
  if (!tags.album.empty()) tag->setAlbum(fromUtf8(tags.album));
  if (!tags.comment.empty()) tag->setComment(fromUtf8(tags.comment));
  if (tags.year > 0) tag->setYear(static_cast<unsigned int>(tags.year));
  if (!tags.genre.empty()) tag->setGenre(fromUtf8(tags.genre));
  if (tags.track > 0) tag->setTrack(static_cast<unsigned int>(tags.track));

  TagLib::File* base = file.file();
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
    writeID3v2Tags(mpeg->ID3v2Tag(true), tags);
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) {
    writeID3v2Tags(wav->ID3v2Tag(), tags);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(base)) {
    writeVorbisTags(flac->xiphComment(true), tags, flac, error);
  } else if (auto* vorbis = dynamic_cast<TagLib::Vorbis::File*>(base)) {
    writeVorbisTags(vorbis->tag(), tags, nullptr, error);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(base)) {
    writeMP4Tags(mp4->tag(), tags, error);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(base)) {
    writeID3v2Tags(aiff->tag(), tags);
  }
  // A value the format cannot hold fails the whole write, before anything
  // reaches the file.
  if (!error.empty()) return;
  if (!file.save()) error = "Failed to save tags";
}

}  // namespace amberlode
